#include "Model.h"

#include "CopyFolder.h"
#include "LockedCryptoEngine.h"
#include "Localizer.h"
#include "ob_logger.h"
#include "wxHelper.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>

OB_LOG_CATEGORY("UI Model")

namespace vexmor::obpyx {

const wxEventType EVT_MODEL_SUBJECT = wxNewEventType();
const char* const kUniqueMarker = ":#:";

wxIMPLEMENT_ABSTRACT_CLASS(Model, wxEvtHandler);

wxBEGIN_EVENT_TABLE(Model, wxEvtHandler)
    wxDECLARE_EVENT_TABLE_ENTRY(EVT_MODEL_SUBJECT, wxID_ANY, wxID_ANY,
                                wxCommandEventHandler(Model::OnSubjectEvent), nullptr),
wxEND_EVENT_TABLE()

namespace {

constexpr const char* kLastUsedKeyTarget = "obpyx";
constexpr const char* kEncryptedExtension = "qelvox";
constexpr const char* kLegacyEncryptedExtension = "ombrelune";

enum class EntryKind { Missing, RegularFile, Other };

// What the entry at path is, following links. Only a status query: a FIFO, a device or a socket
// is never opened, so nothing here can block. A query that fails counts as missing.
EntryKind KindOf(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return EntryKind::Missing;
    return S_ISREG(status.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

// True when any entry (a dangling link included) has that name.
bool EntryExists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Offset of the "." that splits the last component of path, or npos.
std::size_t ExtensionDot(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string::npos;
    if (slash != std::string::npos && dot < slash) return std::string::npos;
    return dot;
}

std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EqualsIgnoringCase(const std::string& text, const char* expected) {
    std::size_t i = 0;
    for (; expected[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != expected[i]) return false;
    }
    return i == text.size();
}

bool IsFolder(const std::string& path) {
    struct stat status;
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The user's Downloads folder: the desktop's, as wx reports it, when that is an existing folder.
// wx answers with the home folder itself when the desktop names none (or a missing one); then
// $HOME/Downloads is taken when it exists, else that home folder.
std::string DownloadsFolder() {
    const std::string fromWx =
        WithoutTrailingSlash(wxHelper::ToUtf8(wxStandardPaths::Get().GetUserDir(wxStandardPaths::Dir_Downloads)));
    const char* homeVariable = std::getenv("HOME");
    const std::string home = WithoutTrailingSlash(homeVariable != nullptr ? homeVariable : "");
    const std::string homeDownloads = home.empty() ? std::string() : home + "/Downloads";
    const bool wxIsHome = fromWx == home || fromWx == WithoutTrailingSlash(wxHelper::ToUtf8(wxFileName::GetHomeDir()));
    if (IsFolder(fromWx) && !wxIsHome) return fromWx;
    if (IsFolder(homeDownloads)) return homeDownloads;
    if (IsFolder(fromWx)) return fromWx;
    if (!homeDownloads.empty()) return homeDownloads;
    if (!fromWx.empty()) return fromWx;
    throw std::system_error(ENOENT, std::generic_category(), "No Downloads folder");
}

// True when a new file of that name can be created (it is removed again at once), or when it
// cannot for a reason other than the folder's permissions (a name too long, a full disk): the
// operation then fails on that name with that reason, which another folder would not mend.
bool MayCreateIn(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno != EACCES && errno != EPERM && errno != EROFS;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

}  // namespace

Model::Model(IConfig* config, LockedCryptoEngine* engine) : config(config), engine(engine) {}

void Model::LoadKeys() {
    bool loaded = false;
    try {
        loaded = config != nullptr && config->ListKeys(keys);
    } catch (const std::exception&) {
        loaded = false;
    }
    if (!loaded) {
        keys.clear();
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to read list of keys.");
    }
}

Model::~Model() = default;

void Model::PostNotification(Subject subject, const std::string& argument) {
    auto* event = new wxCommandEvent(EVT_MODEL_SUBJECT, wxID_ANY);
    event->SetInt(static_cast<int>(subject));
    event->SetString(wxHelper::FromUtf8(argument));
    QueueEvent(event);
}

void Model::OnSubjectEvent(wxCommandEvent& event) {
    std::vector<std::string> arguments;
    if (!event.GetString().empty()) arguments.push_back(wxHelper::ToUtf8(event.GetString()));
    NotifyObservers(static_cast<Subject>(event.GetInt()), arguments);
}

void Model::SetResult(int newResult, std::optional<std::string> newOutputPath) {
    result = newResult;
    if (newOutputPath) outputPath = std::move(*newOutputPath);
    PostNotification(Subject::ProcessingFinished);
}

void Model::ReportWriteBackFailure(const WriteBackFailure& failure) {
    {
        std::lock_guard<std::mutex> lock(failuresMutex);
        writeBackFailures.push_back(failure);
    }
    PostNotification(Subject::WriteBackFailed);
}

std::vector<WriteBackFailure> Model::TakeWriteBackFailures() {
    std::lock_guard<std::mutex> lock(failuresMutex);
    std::vector<WriteBackFailure> taken;
    taken.swap(writeBackFailures);
    return taken;
}

std::optional<std::string> Model::FileToView(const wxArrayString& args) {
    if (args.size() != 2 || engine == nullptr) return std::nullopt;
    try {
        const std::string given = wxHelper::ToUtf8(args[1]);
        const std::string path = given.empty() ? std::string() : AbsolutePath(given);
        // Only a regular file is examined: opening a FIFO or a device would block.
        if (path.empty() || KindOf(path) != EntryKind::RegularFile) return std::nullopt;
        const FileInfo info = engine->GetFileInfo(path);
        if (!info.valid || info.damaged || !info.encrypted) return std::nullopt;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Model::RefreshKeys() {
    bool loaded = false;
    try {
        loaded = config->ListKeys(keys);
    } catch (const std::exception&) {
        loaded = false;
    }
    if (!loaded) ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to refresh list of keys.");
    PostNotification(Subject::KeyListChanged);
}

std::string Model::GetLastUsedKey() {
    try {
        return config->GetLastUsedKey(kLastUsedKeyTarget);
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string Model::GetProgramName() {
    return Localize("program_name");
}

void Model::RefuseFileName(const std::string& name) {
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "The file name on the command line is not valid UTF-8: %s",
           wxHelper::EscapeNonUtf8(name).c_str());
    refusedName = name;
    filePath.clear();
    processingMode = static_cast<std::int32_t>(ProcessingMode::None);
    PostNotification(Subject::UnusableFileName);
}

void Model::ProcessCommandLine(const wxArrayString& args) {
    const std::size_t count = args.size();
    if (count < 2) {
        filePath.clear();
        processingMode = static_cast<std::int32_t>(ProcessingMode::None);
        launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
        PostNotification(Subject::ShowCryptView);
        return;
    }

    // Decides the one Subject to post; none when SetFile took the file (it posts itself).
    std::string unusable;
    std::string path;
    int examineError = 0;
    auto classify = [&]() -> std::optional<Subject> {
        const std::string given = wxHelper::ToUtf8(args[1]);
        // Everything after this point, and whatever the path is sent to or recorded in, sees the
        // absolute form, so that the program's current folder never changes which file is meant.
        path = given.empty() ? std::string() : AbsolutePath(given);
        if (path.empty()) return Subject::CommandLineError;
        // Only a regular file is examined: opening a FIFO or a device would block the GUI thread.
        if (KindOf(path) != EntryKind::RegularFile) {
            // A path that is gone, that the system cannot look up (too long, no permission), or
            // that holds no regular file (a named pipe, a device, a folder) is named, with the
            // reason.
            unusable = path;
            return Subject::CommandLineError;
        }

        const FileInfo info = engine->GetFileInfo(path);
        if (!info.valid) {
            examineError = info.error;
            return Subject::EncryptionStateError;
        }
        if (info.damaged) {
            // An encrypted file that cannot be read (cut short, its integrity hash removed):
            // told as tampered with, never offered for encryption.
            SetResult(static_cast<int>(ProcessingResult::IntegrityError));
            return std::nullopt;
        }
        if (!info.encrypted) {
            SetFile(path);
            return std::nullopt;
        }
        // A key database that could not be used says nothing about the key: a start for viewing
        // goes on, and the viewing road tells what failed.
        if (info.passphraseDerived != 1 && !config->KeyExists(info.kekGuid) &&
            (count != 2 || config->GetLastError() == 0)) {
            return Subject::KeyNotAvailable;
        }
        if (count == 2) {
            filePath = path;
            processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
            launchMode = static_cast<std::int32_t>(LaunchMode::ViewFile);
            return Subject::OpenFile;
        }
        if (count == 3 && args[2] == wxString("--showgui")) {
            SetFile(path);
            return std::nullopt;
        }
        return Subject::CommandLineError;
    };

    std::optional<Subject> subject;
    try {
        subject = classify();
    } catch (const std::system_error& e) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not examine the file on the command line: %s", e.what());
        examineError = e.code().value();
        subject = Subject::EncryptionStateError;
    } catch (const std::exception& e) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not examine the file on the command line: %s", e.what());
        subject = Subject::EncryptionStateError;
    } catch (...) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not examine the file on the command line.");
        subject = Subject::EncryptionStateError;
    }
    if (!subject) return;
    if (*subject == Subject::CommandLineError) {
        PostNotification(*subject, unusable);
    } else if (*subject == Subject::EncryptionStateError) {
        PostNotification(*subject, EncryptionStateArgument(examineError, path));
    } else {
        PostNotification(*subject);
    }
}

void Model::SetFile(const std::string& path) {
    Subject subject = Subject::ShowCryptView;
    try {
        filePath = path;
        passphraseDerived = 1;
        const std::string base = GetBaseName(path);
        const std::string ext = GetExtension(path);

        // A missing path, a folder, or anything else that is not a regular file (a FIFO, a device,
        // a socket) is no usable file; it is not opened, so nothing here can block.
        if (KindOf(path) != EntryKind::RegularFile) {
            processingMode = static_cast<std::int32_t>(ProcessingMode::None);
            PostNotification(Subject::ShowCryptView);
            return;
        }
        const FileInfo info = engine->GetFileInfo(path);
        if (!info.valid) {
            processingMode = static_cast<std::int32_t>(ProcessingMode::None);
            PostNotification(Subject::EncryptionStateError, EncryptionStateArgument(info.error, path));
            return;
        }
        if (info.damaged) {
            processingMode = static_cast<std::int32_t>(ProcessingMode::None);
            SetResult(static_cast<int>(ProcessingResult::IntegrityError));
            return;
        }
        if (!info.encrypted) {
            processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
            targetPath = base + kUniqueMarker + (ext.empty() ? std::string() : "." + ext) + ".qelvox";
            PostNotification(Subject::ShowCryptView);
            return;
        }
        if (!config->KeyExists(info.kekGuid)) {
            if (info.passphraseDerived != 1) {
                PostNotification(Subject::KeyNotAvailable);
                return;
            }
            processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
        } else {
            processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithKey);
            keyGuid = info.kekGuid;
            if (info.passphraseDerived != 1) {
                // Client-compatible file: decrypted in place under its own name.
                passphraseDerived = 0;
                targetPath = path;
                PostNotification(Subject::ShowCryptView);
                return;
            }
        }

        if (EqualsIgnoringCase(ext, kEncryptedExtension) || EqualsIgnoringCase(ext, kLegacyEncryptedExtension)) {
            const std::string innerBase = GetBaseName(base);
            const std::string innerExt = GetExtension(base);
            targetPath = innerBase + kUniqueMarker + (innerExt.empty() ? std::string() : "." + innerExt);
        } else {
            const std::string tag = Localize("plain_file_tag");
            targetPath = base + (ext.empty() ? std::string() : "." + ext) + tag + kUniqueMarker;
        }
        PostNotification(Subject::ShowCryptView);
        return;
    } catch (const std::exception& e) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not examine the chosen file: %s", e.what());
        subject = Subject::EncryptionStateError;
    } catch (...) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not examine the chosen file.");
        subject = Subject::EncryptionStateError;
    }
    processingMode = static_cast<std::int32_t>(ProcessingMode::None);
    PostNotification(subject);
}

std::string Model::MakeUniquePath(const std::string& pathTemplate) {
    const std::string marker(kUniqueMarker);
    const std::size_t at = pathTemplate.find(marker);
    if (at == std::string::npos) return pathTemplate;
    const std::string before = pathTemplate.substr(0, at);
    const std::string after = pathTemplate.substr(at + marker.size());
    std::string candidate = before + after;
    if (!EntryExists(candidate)) return candidate;
    for (std::int64_t n = 1;; ++n) {
        char number[32];
        std::snprintf(number, sizeof number, " (%ld)", static_cast<long>(n));
        candidate = before + number + after;
        if (!EntryExists(candidate)) return candidate;
    }
}

std::string Model::GetExtension(const std::string& path) {
    const std::size_t dot = ExtensionDot(path);
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string Model::GetBaseName(const std::string& path) {
    const std::size_t dot = ExtensionDot(path);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string Model::PrepareViewCopy() {
    return PrepareOutputPath(filePath, targetPath, passphraseDerived, static_cast<LaunchMode>(launchMode),
                             viewFolderName);
}

std::string Model::PrepareOutputPath(const std::string& filePath, const std::string& targetPath,
                                     std::int32_t passphraseDerived, LaunchMode launchMode,
                                     std::string& viewFolderName) {
    try {
        if (launchMode != LaunchMode::ViewFile) {
            // In-place decryption of a client-compatible file.
            if (passphraseDerived == 0) return targetPath;
            const std::string out = MakeUniquePath(targetPath);
            if (MayCreateIn(out)) return out;
            // The input's folder cannot be written: the output goes to the Downloads folder under
            // the same name, made unique there.
            return MakeUniquePath(DownloadsFolder() + "/" + LastComponent(targetPath));
        }

        // The copy's private folder in the cache, named after the file.
        return PrepareCopyFolder(filePath, passphraseDerived, viewFolderName);
    } catch (const std::system_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw std::system_error(ENOMEM, std::generic_category(), "Out of memory while preparing the output path");
    } catch (const std::exception& e) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to prepare the output path: %s", e.what());
        throw std::system_error(EIO, std::generic_category(), e.what());
    }
}

}  // namespace vexmor::obpyx

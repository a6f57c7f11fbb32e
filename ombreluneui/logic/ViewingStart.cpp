// The viewing road of the Controller: a start with a file to view (handing it to a running
// instance, or serving as the viewing instance: the lock, the 'open file' server, the first scan
// and the 24-hour timer), the files handed over while the password window waits, the copy opened
// once decrypted, and the end of an instance with nothing left to watch.
#include "Controller.h"

#include "IConfig.h"
#include "Links.h"
#include "Localizer.h"
#include "LockedCryptoEngine.h"
#include "TempDirListener.h"
#include "wxHelper.h"

#include "ob_logger.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

OB_LOG_CATEGORY("UI Controller")

namespace vexmor::obpyx {
namespace {

constexpr int kTimerPeriodMs = 86400000;

std::string FileNamePart(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

wxString SocketFolderReason(const SocketFolderProblem& problem) {
    switch (problem.reason) {
    case SocketFolderProblem::Reason::NotAFolder: return wxHelper::Localize("socket_folder_not_folder");
    case SocketFolderProblem::Reason::OtherOwner: return wxHelper::Localize("socket_folder_other_owner");
    case SocketFolderProblem::Reason::OpenToOthers: return wxHelper::Localize("socket_folder_open");
    case SocketFolderProblem::Reason::PathTooLong: return wxHelper::Localize("socket_folder_too_long");
    case SocketFolderProblem::Reason::SystemError: break;
    }
    return wxString(std::strerror(problem.error != 0 ? problem.error : EIO), wxConvLibc);
}

}  // namespace

void Controller::OpenFile() {
    app->SetExitOnFrameDelete(false);
    const std::string path = model->filePath;
    if (services.instanceLock->IsAnotherRunning()) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Found running 'open file' process.");
        std::unique_ptr<IOpenFileClient> client = services.channel->CreateClient();
        const bool sent = client->Connect() && client->SendPath(wxHelper::FromUtf8(path));
        const std::vector<SocketFolderProblem> problems = sent ? std::vector<SocketFolderProblem>() : client->FolderProblems();
        client.reset();
        // A holder that has ended meanwhile has let go of the lock: this process takes over.
        if (sent) {
            stopRequested.store(true);
            app->ExitMainLoop();
            return;
        }
        if (services.instanceLock->IsAnotherRunning()) {
            FailViewingStart("Failed to send 'open file' request.", problems);
            return;
        }
    }
    // The file is opened once the first scan has run.
    if (StartViewingInstance()) work.RunOrQueue([this, path] { OpenOrWait(path); });
}

void Controller::FailViewingStart(const char* why, const std::vector<SocketFolderProblem>& problems) {
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "%s", why);
    if (problems.empty()) {
        ShowError("error_generic");
    } else {
        // No folder could hold the socket: the user learns which folders were tried and why.
        wxString folders;
        for (const SocketFolderProblem& problem : problems) {
            if (!folders.empty()) folders += "\n";
            folders += wxHelper::FromUtf8(problem.folder) + ": " + SocketFolderReason(problem);
        }
        ShowMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("error_socket_folder"), folders)), true);
    }
    stopRequested.store(true);
    app->ExitMainLoop();
    // The file was neither handed over nor opened: the start failed.
    services.processExit->Exit(1);
}

bool Controller::StartViewingInstance() {
    // The socket belongs to the holder of the lock: without the lock this process must not
    // replace the socket of an instance that may be running.
    if (!services.instanceLock->IsHeld()) {
        FailViewingStart("Cannot take the single-instance lock.");
        return false;
    }
    if (openFileServer) openFileServer->RemoveObserver(this);
    openFileServer.reset();
    openFileServer = services.channel->CreateServer();
    if (!openFileServer->Start()) {
        const std::vector<SocketFolderProblem> problems = openFileServer->FolderProblems();
        openFileServer.reset();
        FailViewingStart("Cannot listen for 'open file' requests.", problems);
        return false;
    }
    openFileServer->AddObserver(this);
    // The first scan may write back copies changed since the last run: off the GUI thread.
    work.StartListenerTask([this] { tempDirListener->Start(); }, [] {});
    timer = std::make_unique<wxTimer>();
    timer->Bind(wxEVT_TIMER, &Controller::OnTimer, this);
    timer->Start(kTimerPeriodMs, wxTIMER_CONTINUOUS);
    return true;
}

void Controller::OpenEncryptedFile(const std::string& path) {
    // A symbolic link another user may have planted in place of the user's file is not followed:
    // the user learns which link it is and whose, and may open the file it leads to directly.
    LinkChainEnd end;
    RefusedLink link;
    if (IsRefusedLink(FollowLinks(path, end), link)) {
        ShowCriticalMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize(RefusedLinkMessageKey(link)),
                                                              wxHelper::FromUtf8(link.path),
                                                              wxHelper::FromUtf8(UserName(link.owner)))));
        return;
    }
    // Only a regular file is examined: opening a FIFO or a device would block the GUI thread.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        ShowCriticalError("error_does_not_exist");
        return;
    }
    if (error) {
        ShowError("error_generic");
        return;
    }
    // A named pipe, a socket, a device or a folder: told as what it is not.
    if (!std::filesystem::is_regular_file(status)) {
        ShowCriticalError("error_not_regular_file");
        return;
    }

    const FileInfo info = engine->GetFileInfo(path);
    if (!info.valid) {
        ShowEncryptionStateError(path, info.error);
        return;
    }
    if (info.damaged) {
        ShowCriticalError("error_integrity");
        return;
    }
    if (!info.encrypted) {
        ShowError("error_file_plain");
        return;
    }
    // Whether the key is stored asks the key database, and with it the keyring, a D-Bus service
    // that may take long to answer: asked on a thread of its own, so that the windows go on;
    // further requests wait until this one is served.
    auto stored = std::make_shared<bool>(false);
    // A key database that could not be used is no missing key: why it failed is read on the
    // thread that asked it.
    auto unusable = std::make_shared<std::string>();
    const std::string guid = info.kekGuid;
    const std::int32_t derived = info.passphraseDerived;
    work.StartListenerTask(
        [this, guid, stored, unusable] {
            *stored = config->KeyExists(guid);
            if (!*stored) *unusable = KeyDatabaseProblem();
        },
        [this, path, guid, derived, stored, unusable] {
            if (unusable->empty()) {
                OpenDecryptable(path, guid, derived, *stored);
            } else if (!stopRequested.load()) {
                ShowCriticalMessage(*unusable);
            }
        });
}

void Controller::OpenDecryptable(const std::string& path, const std::string& guid, std::int32_t derived,
                                 bool stored) {
    if (stopRequested.load()) return;
    model->filePath = path;
    model->passphraseDerived = derived;
    model->keyGuid = guid;
    if (stored) {
        model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithKey);
        ShowSplashScreen();
        CreateFile();
    } else if (derived) {
        model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
        // The window asks for this file's password; files handed over meanwhile wait for it.
        passwordFile = path;
        if (cryptView && cryptView->IsShown()) {
            services.windows->UpdateMainWindow(cryptView.get());
        } else {
            ShowCryptView();
        }
    } else {
        ShowCriticalError("error_kek_not_available");
    }
}

void Controller::OnTimer(wxTimerEvent&) {
    // The scan writes back changed copies, which may take long: it waits for a running
    // operation and runs off the GUI thread.
    Guarded("timer", [&] { work.RunOrQueue([this] { CheckObservedCopies(true); }); });
}

void Controller::EndWhenNothingLeft() {
    // Files that waited for a password window that is gone are served first.
    if (!waitingFiles.empty() && !PasswordWindowWaits()) ServeWaitingFiles();
    if (!openFileServer || stopRequested.load() || !NothingGoingOn()) return;
    CheckObservedCopies(false);
}

bool Controller::NothingGoingOn() const {
    return !work.IsBusy() && !work.IsThreadRunning() && work.Queued() == 0 && waitingFiles.empty() && !AnyWindowOpen();
}

void Controller::CheckObservedCopies(bool scan) {
    if (stopRequested.load()) return;
    auto noneLeft = std::make_shared<bool>(false);
    work.StartListenerTask(
        [this, scan, noneLeft] {
            if (scan) tempDirListener->CheckObservedFiles();
            std::vector<ObservedFile> files;
            const bool listed = config->ListObservedFiles(files);
            *noneLeft = listed && files.empty() && !tempDirListener->HasObservedFiles();
        },
        [this, noneLeft] {
            // The viewing instance ends only when nothing is left to write back and nothing is
            // going on: no copy recorded, no operation running or waiting, no window open.
            if (*noneLeft && NothingGoingOn()) Quit();
        });
}

bool Controller::PasswordWindowWaits() const {
    return !passwordFile.empty() && cryptView && cryptView->IsShown();
}

void Controller::OpenOrWait(const std::string& path) {
    if (PasswordWindowWaits()) {
        // The window keeps its file: this one is served after it, in the order the files came.
        waitingFiles.push_back(path);
        cryptView->Raise();
        return;
    }
    OpenEncryptedFile(path);
}

void Controller::ServeWaitingFiles() {
    if (waitingFiles.empty() || PasswordWindowWaits() || stopRequested.load()) return;
    // Ahead of the requests queued meanwhile: those came later.
    for (auto it = waitingFiles.rbegin(); it != waitingFiles.rend(); ++it) {
        const std::string path = *it;
        work.QueueFirst([this, path] { OpenOrWait(path); });
    }
    waitingFiles.clear();
    work.StartNext();
}

void Controller::OnViewingCopyDecrypted(const FileJob& job) {
    // The main window closes when it asked for this file's password; a window that asks for
    // another file's stays.
    if (job.mode == ProcessingMode::DecryptWithPassphrase) CloseCryptView();
    const std::string name = FileNamePart(job.output);
    const std::string hash = job.viewFolderName;
    const std::string source = job.source;
    const std::string output = job.output;
    const std::string keyGuid = job.keyGuid;
    const int format = job.passphraseDerived;
    const FileIdentity identity = job.sourceIdentity;
    const bool readOnlyLinks = job.writeBackRefusal == EMLINK;
    // An earlier copy shown again keeps its record as it is; a new copy was recorded as it took
    // its place.
    const bool recorded = job.reused || job.recorded;
    // Observed from the start: a launcher may end only when the application it started ends, and
    // the saves made meanwhile must be written back. The listener may be writing back another
    // copy, so the record is added off the GUI thread; the copy is opened once it is in.
    work.StartListenerTask(
        [this, name, hash, source, output, keyGuid, format, identity, recorded] {
            if (!recorded) tempDirListener->AddObservedFile(name, hash, source, output, keyGuid, format, identity);
        },
        [this, name, hash, source, output, readOnlyLinks] {
            services.launcher->Launch(wxHelper::FromUtf8(output), [this, name, hash, source, output](bool launched) {
                if (!launched) Guarded("launcher", [&] { OnLaunchFailed(name, hash, source, output); });
            });
            if (readOnlyLinks) {
                const wxString text =
                    wxString::Format(wxHelper::Localize("view_read_only_links"), wxHelper::FromUtf8(source));
                Tell(Localize("notification_view_read_only"), wxHelper::ToUtf8(text), false);
            }
        });
}

void Controller::OnLaunchFailed(const std::string& name, const std::string& hash, const std::string& source,
                                const std::string& copyPath) {
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "No application could open the viewing copy %s.", name.c_str());
    // The copy's name tells its type.
    const std::string noApplicationFor = services.launcher->TypeWithoutApplication(wxHelper::FromUtf8(copyPath));
    // No one sees the plain copy: it goes with its record, unless changes made to it meanwhile
    // could not be written back. The listener may be busy with another copy: this waits its
    // turn off the GUI thread, and the instance ends afterwards when nothing is left.
    work.RunOrQueue([this, name, hash, source, noApplicationFor] {
        work.StartListenerTask([this, name, hash] { tempDirListener->DiscardObservedFile(name, hash); },
                               [this, source, noApplicationFor] { ShowLaunchFailed(source, noApplicationFor); });
    });
}

}  // namespace vexmor::obpyx

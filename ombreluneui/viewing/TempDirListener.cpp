#include "TempDirListener.h"

#include "Paths.h"
#include "WriteBackTarget.h"
#include "ob_logger.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

OB_LOG_CATEGORY("TempDirListener")

namespace vexmor::obpyx {

namespace {

std::time_t RecordTime(const std::tm& date) {
    std::tm copy = date;
    return timegm(&copy);
}

std::tm ToRecordDate(std::time_t seconds) {
    std::tm date{};
    gmtime_r(&seconds, &date);
    return date;
}

// The recorded time plus one day: the day of the month increased by one, the overflow carried
// into the next month or year.
std::time_t ExpiryTime(const std::tm& date) {
    std::tm copy = date;
    copy.tm_mday += 1;
    return timegm(&copy);
}

// A record names a copy only through its folder (64 lower-case hexadecimal digits) and a plain
// file name; anything else, as from a damaged database, must not lead to a path outside the
// cache folder.
bool NamesACopy(const ObservedFile& record) {
    if (record.hash.size() != 64) return false;
    for (char c : record.hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return !record.name.empty() && record.name != "." && record.name != ".." &&
           record.name.find('/') == std::string::npos && record.name.find('\0') == std::string::npos;
}

std::string CopyFolder(const ObservedFile& record) {
    return GetCacheDir().string() + "/" + record.hash;
}

std::string CopyPath(const ObservedFile& record) {
    return CopyFolder(record) + "/" + record.name;
}

// The last component of a folder path, with or without a final "/".
std::string LastComponent(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// The file at the recorded path itself (no link leads elsewhere) is an encrypted file that the
// copy's key opens, last written after the copy's recorded save: a new file made for this copy's
// path without the record learning of it, as an earlier version of the program writes a copy back.
bool WrittenAnewUnderKey(LockedCryptoEngine& engine, const ObservedFile& record, const std::string& path,
                         const Key& key) {
    if (path != record.path) return false;
    const FileIdentity standing = IdentityOf(path);
    if (!standing.known || standing.modified / 1000000000 < RecordTime(record.modificationDate)) return false;
    const FileInfo info = engine.GetFileInfo(path);
    return info.valid && info.encrypted && strcasecmp(info.kekGuid.c_str(), record.keyGuid.c_str()) == 0 &&
           engine.KeyOpensFile(path, key);
}

}  // namespace

TempDirListener::TempDirListener(IConfig* config, LockedCryptoEngine* engine, Clock clock)
    : config(config), engine(engine), clock(std::move(clock)) {
    if (!this->clock) this->clock = [] { return std::time(nullptr); };
    try {
        std::vector<ObservedFile> files;
        if (config != nullptr && config->ListObservedFiles(files)) {
            for (ObservedFile& file : files) observedFiles.push_back(Observed{std::move(file), {}, false});
        }
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
    }
}

TempDirListener::~TempDirListener() {
    WatchID id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = watchId;
    }
    // No listener call may run once the records are gone.
    if (id >= 0) watcher.removeWatch(id);
}

void TempDirListener::SetFailureReporter(FailureReporter failureReporter) {
    std::lock_guard<std::mutex> lock(mutex);
    reporter = std::move(failureReporter);
}

void TempDirListener::Start() {
    CheckObservedFiles();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (watchId >= 0) return;
    }
    WatchID id;
    try {
        id = watcher.addWatch(GetCacheDir().string(), this, true);
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        id = Errors::WatcherFailed;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        watchId = id;
    }
    watcher.watch();
}

void TempDirListener::Stop() {
    WatchID id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = watchId;
    }
    if (id == -1) return;
    // Without the listener's lock: removeWatch waits for a listener call in progress, which
    // needs that lock.
    if (id >= 0) watcher.removeWatch(id);
    CheckObservedFiles();
}

void TempDirListener::CheckObservedFiles() {
    std::lock_guard<std::mutex> lock(mutex);
    CheckObservedFilesLocked();
}

void TempDirListener::CheckObservedFilesLocked() {
    const std::time_t now = clock();
    auto gone = std::remove_if(observedFiles.begin(), observedFiles.end(), [&](Observed& observed) {
        const ObservedFile& record = observed.record;
        try {
            // A copy in use stays: its editor may save it again, and what it put beside the copy
            // (a lock file, a backup, a "Save As") is not ours to remove.
            if (CheckObservedFile(observed) && !CopyInUse(record)) RemoveCopyIfUnchanged(observed);
            if (!(ExpiryTime(record.modificationDate) < now)) return false;
            if (observed.pending) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR,
                       "Observed file %s is kept: its changes are not written back yet.", record.name.c_str());
                return false;
            }
            if (CopyInUse(record)) {
                ob_log(OB_LOGGER(), OB_LOG_INFO, "Observed file %s is kept: it is still in use.", record.name.c_str());
                return false;
            }
            if (!RemoveCopyIfUnchanged(observed)) return false;
            config->DeleteObservedFile(record.name, record.hash);
            return true;
        } catch (const std::system_error& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file system error: %d - %s", error.code().value(), error.what());
        } catch (const std::exception& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        }
        return false;
    });
    observedFiles.erase(gone, observedFiles.end());
}

bool TempDirListener::CheckObservedFile(Observed& observed) {
    ObservedFile& record = observed.record;
    if (!NamesACopy(record)) {
        observed.pending = false;
        return false;
    }
    const std::string copy = CopyPath(record);
    struct stat before;
    if (::stat(copy.c_str(), &before) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Observed file does not exist anymore.");
        observed.pending = false;
        return false;
    }
    const FileIdentity seen = IdentityFromStatus(before);

    // A copy seen in this run is compared with all that was seen of it, so that two saves within
    // one second both count. A record of an earlier run holds the time at full precision; one
    // written before fractions were stored holds whole seconds, with which a save within the
    // same second cannot be told from no save: it counts as a change (a needless write-back
    // costs time, a missed one an edit).
    bool changed;
    if (observed.stamp.known) {
        changed = !seen.SameContent(observed.stamp);
    } else if (record.modificationNanoseconds >= 0) {
        changed = before.st_mtim.tv_sec != RecordTime(record.modificationDate) ||
                  before.st_mtim.tv_nsec != record.modificationNanoseconds;
    } else {
        changed = before.st_mtime >= RecordTime(record.modificationDate);
    }
    if (!changed) {
        if (!observed.stamp.known) observed.stamp = seen;
        observed.pending = false;
        return false;
    }
    observed.pending = true;
    if (!UpdateEncryptedFile(record, copy)) return false;

    // A save while the copy was being read may have been written back only in part; it stays
    // pending, and the watcher's report of that save (or the next scan) writes it back again.
    struct stat after;
    if (::stat(copy.c_str(), &after) == 0) {
        if (!IdentityFromStatus(after).SameContent(seen)) return false;
    }
    observed.stamp = seen;
    observed.pending = false;
    record.modificationDate = ToRecordDate(before.st_mtime);
    record.modificationNanoseconds = before.st_mtim.tv_nsec;
    if (!config->UpdateObservedFileDate(record.name, record.hash, record.modificationDate,
                                        record.modificationNanoseconds)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not update the modification date in the config database.");
        return false;
    }
    return true;
}

bool TempDirListener::UpdateEncryptedFile(ObservedFile& record, const std::string& plainPath) {
    using Reason = WriteBackFailure::Reason;
    try {
        // Only the key the copy was opened with may encrypt it.
        Key key;
        if (record.keyGuid.empty() || !config->GetKey(record.keyGuid, key) ||
            strcasecmp(key.guid.c_str(), record.keyGuid.c_str()) != 0 || key.value.empty()) {
            // A key database the keyring does not open looks like a missing key: the keyring's
            // state tells them apart.
            const SecretState keyring = config->GetSecretState();
            if (IsSecretUnavailable(keyring)) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR,
                       "The key database cannot be opened to update original file with changes from the user.");
                Report(record, plainPath, Reason::KeyDatabaseClosed, ENOKEY, std::string(), keyring);
                return false;
            }
            ob_log(OB_LOGGER(), OB_LOG_ERROR,
                   "Don't have the key to update original file with changes from the user.");
            Report(record, plainPath, Reason::KeyMissing, ENOKEY);
            return false;
        }
        // The changes go into the file the copy came from, as it was when the copy was made or
        // last written back: another file at the path (a link swapped in, a file moved or
        // restored there), or changes that reached the file since, are never overwritten. A
        // symbolic link recorded as the path leads to that file and stays a link.
        const WriteBackTarget target = FindWriteBackTarget(record.path, record.source);
        const auto refuse = [&](Reason reason, int error, const char* why, const std::string& found) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR,
                   "Failed to update original file with changes from the user: ErrorCode %d - %s", error, why);
            Report(record, plainPath, reason, error, found);
            return false;
        };
        switch (target.place) {
        case WriteBackTarget::Place::Usable: break;
        case WriteBackTarget::Place::OtherFile: {
            // A file that a write-back of another copy of it made is that file, changed since.
            const FileIdentity standing = IdentityOf(target.path);
            const bool writtenByUs = std::any_of(observedFiles.begin(), observedFiles.end(), [&](const Observed& o) {
                return &o.record != &record && o.record.source.SameFile(standing);
            });
            if (writtenByUs) {
                return refuse(Reason::ChangedSince, EEXIST, "the file was changed after the copy was made", "");
            }
            if (WrittenAnewUnderKey(*engine, record, target.path, key)) {
                return refuse(Reason::WrittenAnew, EEXIST, "the file was written anew after the copy was made", "");
            }
            return refuse(Reason::NotTheOpenedFile, EEXIST, "the path leads to another file now", target.path);
        }
        case WriteBackTarget::Place::ChangedSince:
            return refuse(Reason::ChangedSince, EEXIST, "the file was changed after the copy was made", "");
        case WriteBackTarget::Place::LinkInPlace:
            return refuse(Reason::LinkInPlace, ENOENT, "a link that names no file stands in its place", "");
        }
        if (target.refusal == EISDIR || target.refusal == EINVAL) {
            return refuse(Reason::NotTheOpenedFile, target.refusal, "the path holds no encrypted file any more", "");
        }
        if (target.refusal != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR,
                   "Failed to update original file with changes from the user: ErrorCode %d - %s", target.refusal,
                   std::strerror(target.refusal));
            Report(record, plainPath, Reason::SystemError, target.refusal);
            return false;
        }
        // Only the encrypted file the copy came from is replaced: a plain file, or a file under
        // another key, that took its place is left alone (for records that do not know the file).
        if (target.exists) {
            const FileInfo info = engine->GetFileInfo(target.path);
            if (!info.valid || !info.encrypted || strcasecmp(info.kekGuid.c_str(), record.keyGuid.c_str()) != 0 ||
                !engine->KeyOpensFile(target.path, key)) {
                return refuse(Reason::NotTheOpenedFile, EPERM,
                              "the path holds another file than the encrypted file that was opened", "");
            }
            // The engine writes through a temporary file beside the target that replaces it only
            // when complete, so a failure leaves the encrypted file as it was.
            engine->EncryptWithKey(plainPath, target.path, key, record.format);
        } else {
            WriteAnew(plainPath, target.path, key, record.format);
        }
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Encrypted file has been updated with changes from the user: %s",
               record.name.c_str());
        // The replaced file is a new file: the next write-back goes into this one.
        record.source = IdentityOf(target.path);
        if (record.source.known && !config->UpdateObservedFileSource(record.name, record.hash, record.source)) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not record the written file in the config database.");
        }
        if (!target.exists) Report(record, plainPath, Reason::MadeAnew, 0);
        return true;
    } catch (const std::system_error& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR,
               "Failed to update original file with changes from the user: ErrorCode %d - %s",
               error.code().value(), error.what());
        Report(record, plainPath, Reason::SystemError, error.code().value());
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR,
               "Failed to update original file with changes from the user: ErrorCode %d - %s", EIO,
               error.what());
        Report(record, plainPath, Reason::SystemError, EIO);
    }
    return false;
}

void TempDirListener::WriteAnew(const std::string& plainPath, const std::string& path, const Key& key, int format) {
    // Written completely under a free name beside it first, then given the name only if that is
    // still free: a file or link that appeared there meanwhile is neither replaced nor followed.
    const std::string fresh = NewFileBeside(path);
    engine->EncryptWithKey(plainPath, fresh, key, format);
    const int error = PlaceNewFile(fresh, path);
    if (error != 0) {
        ::unlink(fresh.c_str());
        throw std::system_error(error, std::generic_category(), "Cannot give the new encrypted file its name");
    }
}

void TempDirListener::Report(const ObservedFile& record, const std::string& plainPath,
                             WriteBackFailure::Reason reason, int error, const std::string& foundPath,
                             SecretState keyring) {
    if (!reporter) return;
    try {
        WriteBackFailure failure;
        failure.encryptedPath = record.path;
        failure.copyPath = plainPath;
        failure.reason = reason;
        failure.error = error;
        failure.foundPath = foundPath;
        failure.keyring = keyring;
        reporter(failure);
    } catch (const std::exception& failure) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", failure.what());
    }
}

void TempDirListener::RemovePlainCopy(const ObservedFile& record) {
    if (!NamesACopy(record)) return;
    // The copy is unlinked, never emptied first: the watcher would report an emptied copy as a
    // save. Nothing else in its folder is touched; the folder goes once it is empty.
    const std::string copy = CopyPath(record);
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Could not remove plain file (%d).", errno);
    }
    if (::rmdir(CopyFolder(record).c_str()) != 0 && errno != ENOENT) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG,
               "Could not remove plain dir (%d). Maybe it is still in use. We will remove it later.", errno);
    }
}

bool TempDirListener::RemoveCopyIfUnchanged(Observed& observed) {
    if (observed.stamp.known && NamesACopy(observed.record)) {
        struct stat now;
        if (::stat(CopyPath(observed.record).c_str(), &now) == 0 &&
            !IdentityFromStatus(now).SameContent(observed.stamp)) {
            ob_log(OB_LOGGER(), OB_LOG_INFO, "Observed file %s is kept: it was saved again.",
                   observed.record.name.c_str());
            observed.pending = true;
            return false;
        }
    }
    RemovePlainCopy(observed.record);
    return true;
}

bool TempDirListener::CopyInUse(const ObservedFile& record) {
    if (!NamesACopy(record)) return false;
    const std::string folder = CopyFolder(record);
    // Company: anything in the folder besides the copy (an editor's lock or backup file, a file
    // saved beside it).
    if (DIR* entries = ::opendir(folder.c_str())) {
        bool company = false;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != record.name) {
                company = true;
                break;
            }
        }
        ::closedir(entries);
        if (company) return true;
    }
    struct stat copy {};
    if (::stat(CopyPath(record).c_str(), &copy) != 0) return false;
    // Open: a process holds a descriptor of the copy, as lsof finds it (the processes of this
    // user are the ones that can see the copy, and the ones this process may look into).
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return false;
    bool open = false;
    while (!open) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr) break;
        if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* descriptors = ::opendir(fds.c_str());
        if (descriptors == nullptr) continue;
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            struct stat held {};
            if (::stat((fds + "/" + fd->d_name).c_str(), &held) == 0 && held.st_dev == copy.st_dev &&
                held.st_ino == copy.st_ino) {
                open = true;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return open;
}

void TempDirListener::AddObservedFile(const std::string& name, const std::string& hash,
                                      const std::string& path, const std::string& plainPath,
                                      const std::string& keyGuid, int format, const FileIdentity& source) {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        struct stat st;
        if (::stat(plainPath.c_str(), &st) != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to get info for observed file.");
            return;
        }
        Observed observed;
        observed.record = ObservedFile{name,   hash, path, keyGuid, format, ToRecordDate(st.st_mtime), st.st_mtim.tv_nsec,
                                       source};
        observed.stamp = IdentityFromStatus(st);

        // A copy viewed again replaces its earlier record, here and in the database, which keeps
        // one record per folder. A record of another copy in that folder goes too, once its
        // changes are written back; until then it stays, here and in the database, so that a
        // later run still finds them. A record that cannot be checked stays as it is.
        observedFiles.erase(std::remove_if(observedFiles.begin(), observedFiles.end(),
                                           [&](Observed& o) {
                                               if (strcasecmp(o.record.hash.c_str(), hash.c_str()) != 0) return false;
                                               if (o.record.name == name) return true;
                                               try {
                                                   CheckObservedFile(o);
                                               } catch (const std::exception& error) {
                                                   ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s",
                                                          error.what());
                                                   return false;
                                               }
                                               return !o.pending;
                                           }),
                            observedFiles.end());
        const auto kept = [&](const ObservedFile& row) {
            return std::any_of(observedFiles.begin(), observedFiles.end(), [&](const Observed& o) {
                return o.record.name == row.name && strcasecmp(o.record.hash.c_str(), row.hash.c_str()) == 0;
            });
        };
        observedFiles.push_back(observed);
        std::vector<ObservedFile> rows;
        if (config->ListObservedFiles(rows)) {
            for (const ObservedFile& row : rows) {
                if (strcasecmp(row.hash.c_str(), hash.c_str()) == 0 && (row.name == name || !kept(row))) {
                    config->DeleteObservedFile(row.name, row.hash);
                }
            }
        }
        if (!config->AddObservedFile(name, hash, path, keyGuid, format, observed.record.modificationDate,
                                     observed.record.modificationNanoseconds) ||
            (source.known && !config->UpdateObservedFileSource(name, hash, source))) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to remember observed file in the config database.");
        }
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
    }
}

bool TempDirListener::PrepareCopyPlace(const std::string& name, const std::string& hash,
                                       const std::string& encryptedPath) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool recorded = std::any_of(observedFiles.begin(), observedFiles.end(), [&](const Observed& o) {
        return o.record.name == name && o.record.hash == hash;
    });
    if (!ForgetObservedFileLocked(name, hash, false)) return false;
    if (recorded) return true;
    try {
        ObservedFile record;
        record.name = name;
        record.hash = hash;
        record.path = encryptedPath;
        if (!NamesACopy(record)) return true;
        const std::string copy = CopyPath(record);
        struct stat status {};
        if (::lstat(copy.c_str(), &status) != 0) return true;
        // Not made by this program, or not as it was recorded: whatever it holds (an editor's
        // save after its copy had gone, say) may be the user's only copy of an edit. It moves
        // aside under a free name in the folder.
        for (int n = 1; n < 1000; ++n) {
            const std::string aside = CopyFolder(record) + "/kept-" + std::to_string(n) + "-" + name;
            const int error = PlaceNewFile(copy, aside);
            if (error == EEXIST) continue;
            if (error != 0) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot keep aside the file at the place of the copy (%d).", error);
                return false;
            }
            ob_log(OB_LOGGER(), OB_LOG_INFO, "A file at the place of the copy %s was kept aside.", name.c_str());
            Report(record, aside, WriteBackFailure::Reason::KeptAside, 0);
            return true;
        }
        return false;
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        return false;
    }
}

bool TempDirListener::RemoveObservedFile(const std::string& name, const std::string& hash) {
    return ForgetObservedFile(name, hash, false);
}

bool TempDirListener::DiscardObservedFile(const std::string& name, const std::string& hash) {
    return ForgetObservedFile(name, hash, true);
}

bool TempDirListener::ForgetObservedFile(const std::string& name, const std::string& hash, bool removeCopy) {
    std::lock_guard<std::mutex> lock(mutex);
    return ForgetObservedFileLocked(name, hash, removeCopy);
}

bool TempDirListener::ForgetObservedFileLocked(const std::string& name, const std::string& hash, bool removeCopy) {
    bool allWritten = true;
    auto gone = std::remove_if(observedFiles.begin(), observedFiles.end(), [&](Observed& observed) {
        if (observed.record.name != name || observed.record.hash != hash) return false;
        try {
            CheckObservedFile(observed);
        } catch (const std::exception& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
            observed.pending = true;
        }
        if (observed.pending) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR,
                   "Observed file %s is kept: its changes are not written back yet.", name.c_str());
            allWritten = false;
            return false;
        }
        if (removeCopy) {
            try {
                if (!RemoveCopyIfUnchanged(observed)) {
                    allWritten = false;
                    return false;
                }
                config->DeleteObservedFile(name, hash);
            } catch (const std::exception& error) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
            }
        }
        return true;
    });
    observedFiles.erase(gone, observedFiles.end());
    return allWritten;
}

bool TempDirListener::HasObservedFiles() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !observedFiles.empty();
}

void TempDirListener::handleFileAction(WatchID, const std::string& dir, const std::string& filename,
                                       Action action, std::string) {
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Temp file action detected: file: %s, action: %d.", filename.c_str(),
           static_cast<int>(action));
    // A copy closed after writing, or replaced by a rename (how most editors save), has new
    // content; additions and deletions alone carry none yet.
    if (action == Actions::Modified || action == Actions::Moved) {
        try {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string sub = LastComponent(dir);
            auto found = std::find_if(observedFiles.begin(), observedFiles.end(), [&](const Observed& o) {
                return o.record.hash == sub && o.record.name == filename;
            });
            if (found != observedFiles.end()) CheckObservedFile(*found);
        } catch (const std::system_error& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file system error: %d - %s", error.code().value(),
                   error.what());
        } catch (const std::exception& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        } catch (...) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", "unknown");
        }
    }
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Temp file action finished");
}

}  // namespace vexmor::obpyx

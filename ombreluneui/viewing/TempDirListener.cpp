#include "TempDirListener.h"

#include "CopyFolder.h"
#include "CopyUse.h"
#include "Paths.h"
#include "WriteBackTarget.h"
#include "ob_logger.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

OB_LOG_CATEGORY("TempDirListener")

namespace vexmor::obpyx {

namespace {

// The last component of a folder path, with or without a final "/".
std::string LastComponent(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// True when the record's copy folder is there: without it, no editor can save at the copy's
// place any more (a folder an earlier version removed).
bool FolderExists(const ObservedFile& record) {
    struct stat status {};
    return NamesACopy(record) && ::lstat(CopyFolderOf(record).c_str(), &status) == 0;
}

// When a copy expires, or days days after its record's time or its last write-back in this run,
// whichever is later.
std::time_t ExpiryTime(const ObservedCopy& copy, int days) {
    const std::time_t recorded = RecordTimePlusDays(copy.record.modificationDate, days);
    return copy.writtenBack == 0 ? recorded : std::max(recorded, copy.writtenBack + days * std::time_t{86400});
}

}  // namespace

TempDirListener::TempDirListener(IConfig* config, LockedCryptoEngine* engine, Clock clock)
    : observedFiles(config), writeBack(config, engine, observedFiles), clock(std::move(clock)) {
    if (!this->clock) this->clock = [] { return std::time(nullptr); };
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
    writeBack.SetReporter(std::move(failureReporter));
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
    CopyUse use;
    observedFiles.RemoveIf([&](ObservedCopy& observed) {
        const ObservedFile& record = observed.record;
        try {
            // A changed copy is written back and stays, as after a save the watcher reported:
            // an editor that keeps its file neither open nor locked may save it again at any
            // time. A file that took the place of a copy that went is such a save too. What still
            // fails is told again at a scan (days later, or as the program ends), even for a save
            // that was told of already.
            observed.toldCopy = FileIdentity();
            if (writeBack.IfChanged(observed)) observed.writtenBack = now;
            if (!(ExpiryTime(observed, 1) < now)) return false;
            if (observed.pending) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR,
                       "Observed file %s is kept: its changes are not written back yet.", record.name.c_str());
                return false;
            }
            // A copy in use stays: its editor may save it again, and what it put beside the copy
            // (a lock file, a backup, a "Save As") is not ours to remove.
            if (use.InUse(record)) {
                ob_log(OB_LOGGER(), OB_LOG_INFO, "Observed file %s is kept: it is still in use.", record.name.c_str());
                TellFilesBeside(record);
                return false;
            }
            // Expired: the copy goes, but its folder (empty and private) and its record stay some
            // days more, so that an editor that still shows the copy can save it there, and
            // that save is written back.
            if (!RemoveCopyIfUnchanged(observed, true)) return false;
            if (!(ExpiryTime(observed, 1 + kFolderKeptDays) < now) && FolderExists(record)) return false;
            if (!RemoveCopyFolder(record)) return false;
            observedFiles.DeleteRow(record);
            return true;
        } catch (const std::system_error& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file system error: %d - %s", error.code().value(), error.what());
        } catch (const std::exception& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        }
        return false;
    });
}

void TempDirListener::TellFilesBeside(const ObservedFile& record) {
    const std::string folder = CopyFolderOf(record);
    if (toldFolders.count(folder) != 0) return;
    WriteBackFailure told;
    told.besideFiles = CopyUse::Company(record);
    if (told.besideFiles.empty()) return;
    toldFolders.insert(folder);
    told.reason = WriteBackFailure::Reason::FilesBeside;
    told.encryptedPath = record.path;
    told.copyPath = folder;
    writeBack.Report(told);
}

void TempDirListener::RemovePlainCopy(const ObservedFile& record, bool keepFolder) {
    if (!NamesACopy(record)) return;
    // The copy is unlinked, never emptied first: the watcher would report an emptied copy as a
    // save. Nothing else in its folder is touched.
    const std::string copy = CopyPathOf(record);
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Could not remove plain file (%d).", errno);
    }
    if (!keepFolder) RemoveCopyFolder(record);
}

bool TempDirListener::RemoveCopyFolder(const ObservedFile& record) {
    if (!NamesACopy(record)) return true;
    if (::rmdir(CopyFolderOf(record).c_str()) != 0 && errno != ENOENT) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG,
               "Could not remove plain dir (%d). Maybe it is still in use. We will remove it later.", errno);
        return false;
    }
    return true;
}

bool TempDirListener::RemoveCopyIfUnchanged(ObservedCopy& observed, bool keepFolder) {
    if (observed.stamp.known && NamesACopy(observed.record)) {
        struct stat now;
        if (::stat(CopyPathOf(observed.record).c_str(), &now) == 0 &&
            !IdentityFromStatus(now).SameContent(observed.stamp)) {
            ob_log(OB_LOGGER(), OB_LOG_INFO, "Observed file %s is kept: it was saved again.",
                   observed.record.name.c_str());
            observed.pending = true;
            return false;
        }
    }
    RemovePlainCopy(observed.record, keepFolder);
    return true;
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
        ObservedCopy observed;
        observed.record = ObservedFile{name,   hash, path, keyGuid, format, ToRecordDate(st.st_mtime), st.st_mtim.tv_nsec,
                                       source};
        observed.stamp = IdentityFromStatus(st);

        // A copy viewed again replaces its earlier record, here and in the database, which keeps
        // one record per folder. A record of another copy in that folder goes too, once its
        // changes are written back; until then it stays, here and in the database, so that a
        // later run still finds them. A record that cannot be checked stays as it is.
        observedFiles.RemoveIf([&](ObservedCopy& o) {
            if (strcasecmp(o.record.hash.c_str(), hash.c_str()) != 0) return false;
            if (o.record.name == name) return true;
            try {
                writeBack.IfChanged(o);
            } catch (const std::exception& error) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
                return false;
            }
            return !o.pending;
        });
        if (!observedFiles.Add(observed)) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to remember observed file in the config database.");
        }
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
    }
}

bool TempDirListener::PrepareCopyPlace(const std::string& name, const std::string& hash,
                                       const std::string& encryptedPath) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool recorded = observedFiles.Find(name, hash) != nullptr;
    if (!ForgetObservedFileLocked(name, hash, false)) return false;
    if (recorded) return true;
    try {
        ObservedFile record;
        record.name = name;
        record.hash = hash;
        record.path = encryptedPath;
        if (!NamesACopy(record)) return true;
        const std::string copy = CopyPathOf(record);
        struct stat status {};
        if (::lstat(copy.c_str(), &status) != 0) return true;
        // Not made by this program, or not as it was recorded: whatever it holds (an editor's
        // save after its copy had gone, say) may be the user's only copy of an edit. It moves
        // aside under a free name in the folder.
        const OpenedFolder folder(copy);
        for (int n = 1; n < 1000; ++n) {
            const std::string asideName = "kept-" + std::to_string(n) + "-" + name;
            const std::string aside = CopyFolderOf(record) + "/" + asideName;
            const int error = folder.RenameWithoutReplacing(name, asideName);
            if (error == EEXIST) continue;
            if (error != 0) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot keep aside the file at the place of the copy (%d).", error);
                return false;
            }
            ob_log(OB_LOGGER(), OB_LOG_INFO, "A file at the place of the copy %s was kept aside.", name.c_str());
            writeBack.Report(record, aside, WriteBackFailure::Reason::KeptAside, 0);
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
    observedFiles.RemoveIf([&](ObservedCopy& observed) {
        if (observed.record.name != name || observed.record.hash != hash) return false;
        try {
            writeBack.IfChanged(observed);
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
                if (!RemoveCopyIfUnchanged(observed, false)) {
                    allWritten = false;
                    return false;
                }
                observedFiles.DeleteRow(observed.record);
            } catch (const std::exception& error) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
            }
        }
        return true;
    });
    return allWritten;
}

bool TempDirListener::HasObservedFiles() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !observedFiles.Empty();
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
            ObservedCopy* found = observedFiles.Find(filename, sub);
            if (found != nullptr && writeBack.IfChanged(*found)) found->writtenBack = clock();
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

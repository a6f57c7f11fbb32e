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
#include <thread>

#include <fcntl.h>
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

// The name under which a new copy is decrypted beside the copy.
constexpr const char* kNewCopyName = ".obpyx-new-copy";

// True when the record belongs to the copy of the file at encryptedPath under the key keyGuid and
// knows the file its content came from.
bool RecordOf(const ObservedCopy& observed, const std::string& encryptedPath, const std::string& keyGuid) {
    const ObservedFile& record = observed.record;
    return record.source.known && record.path == encryptedPath &&
           strcasecmp(record.keyGuid.c_str(), keyGuid.c_str()) == 0;
}

// The digest of the file at path, read without any lock of the listener, when it is the file
// source names with source's status before and after the reading (so the bytes read are what it
// held then); "" otherwise.
std::string DigestIfUnchanged(const std::string& path, const FileIdentity& source) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return std::string();
    std::string digest;
    struct stat before {};
    if (::fstat(descriptor, &before) == 0 && SameStatus(IdentityFromStatus(before), source)) {
        const FileIdentity read = IdentityOfDescriptor(descriptor);
        struct stat after {};
        if (::fstat(descriptor, &after) == 0 && SameStatus(IdentityFromStatus(after), source)) digest = read.content;
    }
    ::close(descriptor);
    return digest;
}

// True when a regular file stands at the record's copy (an expired copy is gone, its record kept).
bool CopyStands(const ObservedFile& record) {
    struct stat status {};
    return ::lstat(CopyPathOf(record).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// False when the copy is as it was last seen, so that no write-back (and no check of its
// encrypted file) is due.
bool CopyMayHaveChanged(const ObservedCopy& observed) {
    struct stat status {};
    if (::stat(CopyPathOf(observed.record).c_str(), &status) != 0) return false;
    if (observed.stamp.known) return !IdentityFromStatus(status).SameContent(observed.stamp);
    const ObservedFile& record = observed.record;
    return record.modificationNanoseconds < 0 || status.st_mtim.tv_sec != RecordTime(record.modificationDate) ||
           status.st_mtim.tv_nsec != record.modificationNanoseconds;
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
        ending = true;
    }
    // No listener call may run once the records are gone.
    if (id >= 0) watcher.removeWatch(id);
    // A digest being read is finished; no other is begun.
    if (settler.joinable()) settler.join();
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
    ReadDigestsAhead([](const ObservedFile&) { return true; });
    {
        std::lock_guard<std::mutex> lock(mutex);
        CheckObservedFilesLocked();
    }
    SettleDigestsLater();
}

void TempDirListener::ReadDigestsAhead(const std::function<bool(const ObservedFile&)>& selects) {
    std::vector<std::pair<std::string, FileIdentity>> files;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const ObservedCopy& observed : observedFiles.All()) {
            const ObservedFile& record = observed.record;
            if (!selects(record) || !record.source.known || record.source.content.empty() || !NamesACopy(record) ||
                !CopyMayHaveChanged(observed)) {
                continue;
            }
            files.emplace_back(record.path, record.source);
        }
    }
    for (const auto& [path, source] : files) {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) continue;
        struct stat status {};
        // Remembered by status for the check (IdentityOfDescriptor), in the form of the recorded
        // digest.
        if (::fstat(descriptor, &status) == 0 && !SameStatus(IdentityFromStatus(status), source)) {
            IdentityOfDescriptor(descriptor, source);
        }
        ::close(descriptor);
    }
}

void TempDirListener::SettleDigestsLater() {
    std::lock_guard<std::mutex> lock(mutex);
    if (settling || ending) return;
    const auto& copies = observedFiles.All();
    if (std::none_of(copies.begin(), copies.end(), [](const ObservedCopy& c) { return c.digestOwed; })) return;
    // The thread that settled earlier digests has ended (settling is false) or never began.
    if (settler.joinable()) settler.join();
    settling = true;
    settler = std::thread([this] {
        for (;;) {
            SettleDigests();
            std::lock_guard<std::mutex> lock(mutex);
            const auto& all = observedFiles.All();
            if (ending || std::none_of(all.begin(), all.end(), [](const ObservedCopy& c) { return c.digestOwed; })) {
                settling = false;
                settled.notify_all();
                return;
            }
        }
    });
}

void TempDirListener::WaitForDigests() {
    std::unique_lock<std::mutex> lock(mutex);
    settled.wait(lock, [this] { return !settling; });
}

void TempDirListener::SettleDigests() {
    struct Owed {
        std::string name;
        std::string hash;
        std::string path;
        FileIdentity source;
    };
    std::vector<Owed> owed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const ObservedCopy& observed : observedFiles.All()) {
            const ObservedFile& record = observed.record;
            if (observed.digestOwed) owed.push_back(Owed{record.name, record.hash, record.path, record.source});
        }
    }
    for (const Owed& file : owed) {
        // The file the copy came from, or the one its write-back made, is the file the path leads
        // to; another file there now, or this one changed since, gives no digest, and any change
        // of its status then counts as new content: nothing that changed is taken for unchanged.
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (ending) return;
        }
        const std::string digest = DigestIfUnchanged(file.path, file.source);
        std::lock_guard<std::mutex> lock(mutex);
        ObservedCopy* observed = observedFiles.Find(file.name, file.hash);
        if (observed == nullptr || !observed->digestOwed || !SameStatus(observed->record.source, file.source)) continue;
        observed->digestOwed = false;
        if (digest.empty()) continue;
        observed->record.source.content = digest;
        if (!observedFiles.StoreSource(observed->record)) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not record the written file in the config database.");
        }
    }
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
        AddObservedFileLocked(name, hash, path, plainPath, keyGuid, format, source);
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
    }
    SettleDigestsLater();
}

void TempDirListener::AddObservedFileLocked(const std::string& name, const std::string& hash,
                                            const std::string& path, const std::string& plainPath,
                                            const std::string& keyGuid, int format, const FileIdentity& source) {
    struct stat st;
    if (::stat(plainPath.c_str(), &st) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to get info for observed file.");
        return;
    }
    ObservedCopy observed;
    observed.record = ObservedFile{name,   hash, path, keyGuid, format, ToRecordDate(st.st_mtime), st.st_mtim.tv_nsec,
                                   source};
    observed.stamp = IdentityFromStatus(st);
    observed.digestOwed = source.known && source.content.empty();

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
}

int TempDirListener::KeepAside(const OpenedFolder& folder, const std::string& from, const ObservedFile& record) {
    // Whatever it holds (an editor's save not written back, or made after its copy had gone) may
    // be the user's only copy of an edit. It moves aside under a free name in the folder.
    for (int n = 1; n < 1000; ++n) {
        const std::string asideName = "kept-" + std::to_string(n) + "-" + record.name;
        const int error = folder.RenameWithoutReplacing(from, asideName);
        if (error == EEXIST) continue;
        if (error != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot keep aside the file at the place of the copy (%d).", error);
            return error;
        }
        ob_log(OB_LOGGER(), OB_LOG_INFO, "A file at the place of the copy %s was kept aside.", record.name.c_str());
        writeBack.Report(record, CopyFolderOf(record) + "/" + asideName, WriteBackFailure::Reason::KeptAside, 0);
        return 0;
    }
    return EEXIST;
}

TempDirListener::CopyPlace TempDirListener::ViewAgain(const std::string& name, const std::string& hash,
                                                      const std::string& encryptedPath, const std::string& keyGuid,
                                                      bool byKey) {
    using Use = CopyPlace::Use;
    CopyPlace decided;
    ReadDigestsAhead([&](const ObservedFile& record) { return record.name == name && record.hash == hash; });
    // The encrypted file is compared with the one the record names without the listener's lock: a
    // file whose status changed is read whole to tell whether its content did, which may take
    // long, and the watcher goes on writing saves back meanwhile. A write-back of the copy's own
    // in between replaces the file the record names: the comparison is made again.
    for (int round = 1;; ++round) {
        FileIdentity source;
        std::string recordedPath;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const ObservedCopy* observed = observedFiles.Find(name, hash);
            if (observed == nullptr) return decided;
            source = observed->record.source;
            recordedPath = observed->record.path;
        }
        const WriteBackTarget target = FindWriteBackTarget(recordedPath, source);

        {
            std::lock_guard<std::mutex> lock(mutex);
            ObservedCopy* observed = observedFiles.Find(name, hash);
            if (observed == nullptr) return decided;
            const ObservedFile& record = observed->record;
            struct stat now {};
            const bool standing = target.folder && target.exists && target.folder->Status(now) == 0;
            // The file the record names stands there as the record knows it (a write-back of the
            // copy's own made meanwhile included), or as it was compared, with nothing written to
            // it since. A record of an earlier version knows no file: any file there is its file.
            const bool asRecorded = standing && SameStatus(IdentityFromStatus(now), record.source);
            const bool asCompared =
                standing && target.place == WriteBackTarget::Place::Usable &&
                (source.known ? SameStatus(record.source, source) &&
                                    SameStatus(IdentityFromStatus(now), IdentityFromStatus(target.status))
                              : !record.source.known);
            if (!asRecorded && !asCompared && !SameStatus(record.source, source) && round < 3) continue;
            decided.recorded = true;
            decided.writeBacks = observed->writeBacks;
            if (asRecorded || asCompared) {
                // A save not written back yet is written back first; one still in progress is
                // written back as it ends.
                try {
                    if (writeBack.IfChanged(*observed)) observed->writtenBack = clock();
                } catch (const std::exception& error) {
                    ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
                    observed->pending = true;
                    observed->beingSaved = false;
                }
                decided.writeBacks = observed->writeBacks;
                if (observed->pending && !observed->beingSaved) {
                    decided.use = Use::Unwritten;
                } else if (byKey && RecordOf(*observed, encryptedPath, keyGuid) && NamesACopy(record) &&
                           CopyStands(record)) {
                    // Shown again: the copy's day begins anew, as for a new copy.
                    observed->writtenBack = clock();
                    decided.use = Use::ShowAsIs;
                }
            }
            // Otherwise the file was changed by another route (or is gone): the copy's changes
            // cannot go into it, and a new copy is made; the copy, when it holds anything of its
            // own, is kept aside as the new one takes its place.
        }
        SettleDigestsLater();
        return decided;
    }
}

std::string TempDirListener::NewCopyPath(const std::string& copyPath) {
    const std::string::size_type slash = copyPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : copyPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? copyPath : copyPath.substr(slash + 1);
    // A name no editor gives a file, and never the copy's own.
    return folder + (name == kNewCopyName ? std::string(kNewCopyName) + "-2" : std::string(kNewCopyName));
}

TempDirListener::Installed TempDirListener::InstallCopy(const CopyPlace& decided, const std::string& name,
                                                        const std::string& hash, const std::string& path,
                                                        const std::string& newCopy, const std::string& keyGuid,
                                                        int format, const FileIdentity& source) {
    Installed installed = Installed::Failed;
    int failure = 0;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        ObservedFile place;
        place.name = name;
        place.hash = hash;
        place.path = path;
        if (!NamesACopy(place) || NewCopyPath(CopyPathOf(place)) != newCopy) {
            throw std::system_error(EINVAL, std::generic_category());
        }
        const std::string copy = CopyPathOf(place);
        ObservedCopy* observed = observedFiles.Find(name, hash);
        if (observed != nullptr && decided.recorded && observed->writeBacks != decided.writeBacks) {
            // A save was written back while the new copy was decrypted from the file as it was
            // before: the copy is newer than the new copy and holds what the file holds now.
            ob_log(OB_LOGGER(), OB_LOG_INFO, "The copy %s was saved meanwhile; it is shown as it is.", name.c_str());
            observed->writtenBack = clock();
            installed = Installed::CopyShownAsIs;
        } else {
            const ObservedFile aside = observed != nullptr ? observed->record : place;
            const std::string newName = newCopy.substr(newCopy.rfind('/') + 1);
            const std::string goingName = newName + "-old";
            const std::string going = CopyFolderOf(place) + "/" + goingName;
            const OpenedFolder folder(copy);
            struct stat made {};
            if (::lstat(newCopy.c_str(), &made) != 0) throw std::system_error(errno, std::generic_category());
            if (!S_ISREG(made.st_mode)) throw std::system_error(EINVAL, std::generic_category());
            // True when the file at going holds nothing of its own: it is the copy as it was last
            // seen, with no save pending.
            const auto nothingOfItsOwn = [&] {
                struct stat status {};
                return observed != nullptr && !observed->pending && observed->stamp.known &&
                       ::lstat(going.c_str(), &status) == 0 && IdentityFromStatus(status).SameContent(observed->stamp);
            };
            bool moved = false;
            for (int attempt = 0; installed != Installed::Yes; ++attempt) {
                if (attempt >= 100) throw std::system_error(EEXIST, std::generic_category());
                struct stat standing {};
                if (folder.Status(standing) == 0) {
                    // The copy moves off its name before it is looked at: an editor that writes
                    // into it meanwhile writes into the file looked at, never into one that is
                    // gone. One that holds nothing of its own goes once the new copy is in place;
                    // one that does (a save not written back, a file no record names) is kept
                    // aside.
                    if (moved) {
                        if (!nothingOfItsOwn()) {
                            const int error = KeepAside(folder, goingName, aside);
                            if (error != 0) throw std::system_error(error, std::generic_category());
                        }
                        ::unlink(going.c_str());
                        moved = false;
                    }
                    int error = folder.RenameWithoutReplacing(name, goingName);
                    if (error == EEXIST) {
                        ::unlink(going.c_str());
                        error = folder.RenameWithoutReplacing(name, goingName);
                    }
                    if (error != 0 && error != ENOENT) throw std::system_error(error, std::generic_category());
                    moved = error == 0;
                    if (moved && !nothingOfItsOwn()) {
                        error = KeepAside(folder, goingName, aside);
                        if (error != 0) {
                            // Back to its name, so that nothing changed.
                            folder.RenameWithoutReplacing(goingName, name);
                            throw std::system_error(error, std::generic_category());
                        }
                        moved = false;
                    }
                }
                const int error = folder.RenameWithoutReplacing(newName, name);
                // A save by rename took the place meanwhile: it is looked at in turn.
                if (error == EEXIST) continue;
                if (error != 0) {
                    if (moved) folder.RenameWithoutReplacing(goingName, name);
                    throw std::system_error(error, std::generic_category());
                }
                installed = Installed::Yes;
            }
            if (moved) {
                // Saved into just now after all: kept like any save of its own.
                if (!nothingOfItsOwn() && KeepAside(folder, goingName, aside) == 0) moved = false;
                if (moved) ::unlink(going.c_str());
            }
            AddObservedFileLocked(name, hash, path, copy, keyGuid, format, source);
        }
    } catch (const std::system_error& error) {
        failure = error.code().value();
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot put the new copy in place: %d - %s", failure, error.what());
        installed = Installed::Failed;
    } catch (const std::exception& error) {
        failure = EIO;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        installed = Installed::Failed;
    }
    if (installed != Installed::Yes) ::unlink(newCopy.c_str());
    SettleDigestsLater();
    errno = failure;
    return installed;
}

bool TempDirListener::DiscardObservedFile(const std::string& name, const std::string& hash) {
    return ForgetObservedFile(name, hash, true);
}

bool TempDirListener::ForgetObservedFile(const std::string& name, const std::string& hash, bool removeCopy) {
    ReadDigestsAhead([&](const ObservedFile& record) { return record.name == name && record.hash == hash; });
    bool written;
    {
        std::lock_guard<std::mutex> lock(mutex);
        written = ForgetObservedFileLocked(name, hash, removeCopy);
    }
    SettleDigestsLater();
    return written;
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
    // content; additions and deletions alone carry none yet. (A copy found in a folder whose
    // watch came late is looked at through handleMissedEvents.)
    if (action == Actions::Modified || action == Actions::Moved) {
        const std::string sub = LastComponent(dir);
        WriteBackChangedCopies([&](const ObservedFile& record) { return record.name == filename && record.hash == sub; });
    }
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Temp file action finished");
}

void TempDirListener::handleMissedEvents(WatchID, const std::string& dir, bool recursive) {
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Temp file changes may have gone unreported in %s.", dir.c_str());
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string below = folder + "/";
    WriteBackChangedCopies([&](const ObservedFile& record) {
        if (!NamesACopy(record)) return false;
        const std::string copyFolder = CopyFolderOf(record);
        return copyFolder == folder || (recursive && copyFolder.compare(0, below.size(), below) == 0);
    });
}

void TempDirListener::WriteBackChangedCopies(const std::function<bool(const ObservedFile&)>& selects) {
    // Each copy on its own: a failure with one never keeps the others from being looked at.
    const auto logged = [](const std::function<void()>& step) {
        try {
            step();
        } catch (const std::system_error& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file system error: %d - %s", error.code().value(), error.what());
        } catch (const std::exception& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
        } catch (...) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", "unknown");
        }
    };
    logged([&] { ReadDigestsAhead(selects); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (ObservedCopy& observed : observedFiles.All()) {
            logged([&] {
                if (selects(observed.record) && writeBack.IfChanged(observed)) observed.writtenBack = clock();
            });
        }
    }
    logged([&] { SettleDigestsLater(); });
}

}  // namespace vexmor::obpyx

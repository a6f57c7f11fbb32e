#include "WriteBack.h"

#include "CopyFolder.h"
#include "WriteBackTarget.h"
#include "ob_logger.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

OB_LOG_CATEGORY("TempDirListener")

namespace vexmor::obpyx {
namespace {

std::mutex hookMutex;
std::function<void(const std::string&)>& CopyBeingReadHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// What the engine hears of its reading of the copy: nothing, unless a test listens.
ProgressFunction ReadingOf(const std::string& copy) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = CopyBeingReadHook();
    }
    if (!hook) return std::nullopt;
    auto heard = std::make_shared<bool>(false);
    return std::function<bool(float)>([hook, copy, heard](float) {
        if (!*heard) {
            *heard = true;
            hook(copy);
        }
        return false;
    });
}

// The file at the recorded path itself (no link leads elsewhere) is an encrypted file that the
// copy's key opens, last written after the copy's recorded save: a new file made for this copy's
// path without the record learning of it, as an earlier version of the program writes a copy back.
// Read, like every other step, only through the folder the target opened.
bool WrittenAnewUnderKey(LockedCryptoEngine& engine, const ObservedFile& record, const WriteBackTarget& target,
                         const Key& key) {
    if (target.path != record.path || !target.folder) return false;
    const FileIdentity standing = target.folder->Identity();
    if (!standing.known || standing.modified / 1000000000 < RecordTime(record.modificationDate)) return false;
    const FileInfo info = engine.GetFileInfo(*target.folder);
    return info.valid && info.encrypted && strcasecmp(info.kekGuid.c_str(), record.keyGuid.c_str()) == 0 &&
           engine.KeyOpensFile(*target.folder, key);
}

}  // namespace

WriteBack::WriteBack(IConfig* config, LockedCryptoEngine* engine, ObservedCopies& copies)
    : config(config), engine(engine), copies(copies) {}

void WriteBack::SetReporter(Reporter newReporter) {
    reporter = std::move(newReporter);
}

bool WriteBack::IfChanged(ObservedCopy& observed) {
    ObservedFile& record = observed.record;
    if (!NamesACopy(record)) {
        observed.pending = false;
        return false;
    }
    const std::string copy = CopyPathOf(record);
    // An editor may save into the copy while it is read here. What was read then is not the copy
    // as it stands, and a read that failed on it (the copy grew or shrank under it) is no failure
    // of the write-back: the copy is read again once it settles, a few times at most; a copy that
    // never settles meanwhile stays pending, told as nothing, for the watcher's report of its
    // last save or the next scan.
    for (int attempt = 1;; ++attempt) {
        observed.beingSaved = false;
        struct stat before;
        if (::stat(copy.c_str(), &before) != 0) {
            ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Observed file does not exist anymore.");
            observed.pending = false;
            return false;
        }
        const FileIdentity seen = IdentityFromStatus(before);

        // A copy seen in this run is compared with all that was seen of it, so that two saves
        // within one second both count. A record of an earlier run holds the time at full
        // precision; one written before fractions were stored holds whole seconds, with which a
        // save within the same second cannot be told from no save: it counts as a change (a
        // needless write-back costs time, a missed one an edit).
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

        // Failures are held until it is known that the copy stood still while it was read.
        writing = &observed;
        writingSeen = seen;
        held.clear();
        holding = true;
        const bool written = UpdateEncryptedFile(record, copy);
        holding = false;
        struct stat after;
        const bool disturbed = ::stat(copy.c_str(), &after) == 0 && !IdentityFromStatus(after).SameContent(seen);
        if (disturbed) {
            writing = nullptr;
            held.clear();
            ob_log(OB_LOGGER(), OB_LOG_INFO, "Observed file %s changed while it was read; it is read again.",
                   record.name.c_str());
            if (attempt >= kReadAttempts || !Settles(copy)) {
                ob_log(OB_LOGGER(), OB_LOG_INFO, "Observed file %s is still being saved; it stays pending.",
                       record.name.c_str());
                observed.beingSaved = true;
                return false;
            }
            continue;
        }
        for (const WriteBackFailure& failure : std::vector<WriteBackFailure>(std::move(held))) Report(failure);
        held.clear();
        writing = nullptr;
        if (!written) return false;
        observed.toldCopy = FileIdentity();
        observed.digestOwed = record.source.known && record.source.content.empty();
        observed.stamp = seen;
        observed.pending = false;
        ++observed.writeBacks;
        record.modificationDate = ToRecordDate(before.st_mtime);
        record.modificationNanoseconds = before.st_mtim.tv_nsec;
        if (!copies.StoreDate(record)) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not update the modification date in the config database.");
            return false;
        }
        return true;
    }
}

bool WriteBack::Settles(const std::string& copy) {
    struct stat last;
    // A copy that went is settled: the next look finds it gone.
    if (::stat(copy.c_str(), &last) != 0) return true;
    for (int look = 0; look < kSettleLooks; ++look) {
        std::this_thread::sleep_for(kSettlePause);
        struct stat now;
        if (::stat(copy.c_str(), &now) != 0) return true;
        if (IdentityFromStatus(now).SameContent(IdentityFromStatus(last))) return true;
        last = now;
    }
    return false;
}

bool WriteBack::UpdateEncryptedFile(ObservedFile& record, const std::string& plainPath) {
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
            // Nor does a key database whose file could not be opened or read.
            const int databaseError = config->GetLastError();
            if (databaseError != 0) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR,
                       "The key database cannot be opened to update original file with changes from the user: %s",
                       std::strerror(databaseError));
                Report(record, plainPath, Reason::KeyDatabaseFailed, databaseError);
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
            // What stands there is read through the folder opened once, as every other step.
            const FileIdentity standing = target.folder ? target.folder->Identity() : FileIdentity();
            if (copies.WrittenByAnother(record, standing)) {
                return refuse(Reason::ChangedSince, EEXIST, "the file was changed after the copy was made", "");
            }
            if (WrittenAnewUnderKey(*engine, record, target, key)) {
                return refuse(Reason::WrittenAnew, EEXIST, "the file was written anew after the copy was made", "");
            }
            return refuse(Reason::NotTheOpenedFile, EEXIST, "the path leads to another file now", target.path);
        }
        case WriteBackTarget::Place::ChangedSince:
            return refuse(Reason::ChangedSince, EEXIST, "the file was changed after the copy was made", "");
        case WriteBackTarget::Place::LinkInPlace:
            return refuse(Reason::LinkInPlace, ENOENT, "a link that names no file stands in its place", "");
        case WriteBackTarget::Place::Unreadable:
            return refuse(Reason::Unreadable, target.refusal, "the file cannot be read", "");
        case WriteBackTarget::Place::FolderReplaced:
            return refuse(Reason::FolderReplaced, target.refusal, "the folder of the file is not the folder it was in",
                          "");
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
        // Everything goes through the folder found above, opened once.
        if (target.exists) {
            const FileInfo info = engine->GetFileInfo(*target.folder);
            if (!info.valid || !info.encrypted || strcasecmp(info.kekGuid.c_str(), record.keyGuid.c_str()) != 0 ||
                !engine->KeyOpensFile(*target.folder, key)) {
                return refuse(Reason::NotTheOpenedFile, EPERM,
                              "the path holds another file than the encrypted file that was opened", "");
            }
        }
        // The engine writes through a temporary file beside the target that takes its name only
        // when complete: replacing only the file checked above, or, for a file that is gone,
        // never replacing a file or link that appeared there meanwhile.
        FileIdentity written;
        try {
            written = engine->EncryptWithKeyAt(plainPath, *target.folder, target.exists ? &target.status : nullptr,
                                               key, record.format, ReadingOf(plainPath));
        } catch (const WriteFailure& error) {
            const WriteOutcome& outcome = error.Outcome();
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "The write-back did not end cleanly: ErrorCode %d - %s",
                   error.code().value(), error.what());
            WriteBackFailure failure;
            failure.encryptedPath = record.path;
            failure.copyPath = plainPath;
            failure.error = error.code().value();
            failure.left = outcome.left;
            failure.leftPath = outcome.leftPath;
            failure.unsynced = outcome.unsynced;
            failure.accessNotGiven = outcome.accessNotGiven;
            failure.finalMode = outcome.finalMode;
            if (outcome.output.empty()) {
                failure.reason = Reason::SystemError;  // nothing replaced; an unfinished output stays
                Report(failure);
                return false;
            }
            // The new encrypted file holds the name: the next write-back goes into it.
            record.source = target.folder->Identity(FileIdentity(), WholeFileDigest::Defer);
            if (record.source.known && !copies.StoreSource(record)) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not record the written file in the config database.");
            }
            failure.reason = Reason::WrittenNotClean;
            Report(failure);
            return true;
        } catch (const std::system_error& error) {
            // The file is checked again in the step that replaces it: another program that put
            // a file at the path while the copy was encrypted keeps it, and so does one that
            // wrote into the file since it was checked above.
            if (target.exists && error.code() == std::errc::file_exists) {
                return refuse(Reason::ChangedSince, EEXIST, "the file was replaced while the changes were written",
                              "");
            }
            if (target.exists && error.code() == std::error_code(ESTALE, std::generic_category())) {
                return refuse(Reason::ChangedSince, ESTALE,
                              "the file was written to while the changes were written", "");
            }
            throw;
        }
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Encrypted file has been updated with changes from the user: %s",
               record.name.c_str());
        // The replaced file is a new file: the next write-back goes into this one. A file the
        // engine digested as it wrote it keeps that digest while its status is as the write left
        // it; any other digest that reads the whole file is left to the caller, who computes it
        // without holding the lock that the other copies wait for.
        record.source = target.folder->Identity(written, WholeFileDigest::Defer);
        if (record.source.known && !copies.StoreSource(record)) {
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

void WriteBack::Report(const ObservedFile& record, const std::string& copyPath, WriteBackFailure::Reason reason,
                       int error, const std::string& foundPath, SecretState keyring) {
    WriteBackFailure failure;
    failure.encryptedPath = record.path;
    failure.copyPath = copyPath;
    failure.reason = reason;
    failure.error = error;
    failure.foundPath = foundPath;
    failure.keyring = keyring;
    Report(failure);
}

void WriteBack::Report(const WriteBackFailure& failure) {
    using Reason = WriteBackFailure::Reason;
    const bool failed = failure.reason != Reason::MadeAnew && failure.reason != Reason::KeptAside &&
                        failure.reason != Reason::FilesBeside;
    if (failed && holding) {
        held.push_back(failure);
        return;
    }
    if (failed && writing != nullptr) {
        ObservedCopy& observed = *writing;
        if (observed.toldCopy.SameContent(writingSeen) && observed.toldReason == failure.reason &&
            observed.toldError == failure.error) {
            ob_log(OB_LOGGER(), OB_LOG_DEBUG, "The same failure of the same save was told already.");
            return;
        }
        observed.toldCopy = writingSeen;
        observed.toldReason = failure.reason;
        observed.toldError = failure.error;
    }
    if (!reporter) return;
    try {
        reporter(failure);
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
    }
}

void SetCopyBeingReadHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    CopyBeingReadHook() = std::move(hook);
}

}  // namespace vexmor::obpyx

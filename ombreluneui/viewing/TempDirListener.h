// The viewing copies under observation: each plain copy that the desktop program decrypted into
// the cache folder for viewing is watched, and the user's changes are written back into the
// encrypted file it came from, with the stored key it was opened with and the format the file
// had. Copies and their records go once they are older than one day.
//
// Threads: Start, CheckObservedFiles, AddObservedFile, ViewAgain and InstallCopy run on the
// desktop program's worker thread, Stop on the GUI thread at the end, handleFileAction on the watcher
// thread. Each
// operation holds the listener's mutex for its whole length; while it holds it, it may call the
// engine and the key database (lock order: listener, engine, key database), so the caller must
// hold neither the engine's nor the key database's lock when calling in.
#pragma once

#include "FileWatcher.h"
#include "IConfig.h"
#include "LockedCryptoEngine.h"
#include "ObservedCopies.h"
#include "ObservedFile.h"
#include "OpenedFolder.h"
#include "WriteBack.h"
#include "WriteBackFailure.h"

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexmor::obpyx {

class TempDirListener : public FileWatchListener {
public:
    // Days the folder and the record of an expired copy stay after the copy went.
    static constexpr int kFolderKeptDays = 7;
    // The current time in seconds since the epoch; time(nullptr) unless a test sets another.
    using Clock = std::function<std::time_t()>;
    // Hears every write-back that failed or was refused, on the thread that tried it (the
    // watcher thread included), while the listener's lock is held: it must only hand the
    // failure on (the program queues it for the GUI thread through the Model).
    using FailureReporter = WriteBack::Reporter;

    // Loads the records of earlier runs from config; a failure leaves the list empty. config
    // and engine are not owned and must outlive the listener.
    TempDirListener(IConfig* config, LockedCryptoEngine* engine, Clock clock = Clock());
    // Ends the watch (no last scan; Stop does that) before the records are released.
    ~TempDirListener() override;
    TempDirListener(const TempDirListener&) = delete;
    TempDirListener& operator=(const TempDirListener&) = delete;

    // Set before Start; none by default.
    void SetFailureReporter(FailureReporter reporter);

    // First scan, then the recursive watch on the cache folder and the watcher thread.
    void Start();
    // When a watch was added: ends it, then a last scan. Otherwise nothing.
    void Stop();

    // Writes back each copy changed since it was last written back; the copy stays. A copy
    // whose record is older than one day (its last write-back, or its making) expires: the copy
    // goes, while its folder (empty, 0700) and its record stay kFolderKeptDays more, so that a
    // save an editor makes there later is still written back; then the folder and the record
    // go. A copy whose changes could not be written back is kept with its record, and so is a
    // copy still in use (held open by a process, or with anything beside it in its folder that
    // the program did not put there, as an editor's lock or backup file): a later scan tries
    // again. Files beside an expired copy are told once a run (a FilesBeside report).
    void CheckObservedFiles();

    // Records a new copy (replacing a record of the same name and folder; a record of another
    // copy in that folder whose changes are not written back stays). source: the encrypted file
    // the copy was decrypted from, as it was before (unknown: any file at path counts).
    void AddObservedFile(const std::string& name, const std::string& hash, const std::string& path,
                         const std::string& plainPath, const std::string& keyGuid, int format,
                         const FileIdentity& source = FileIdentity());

    // What a view request does with the place of the copy of the file it names, as ViewAgain
    // decides it.
    struct CopyPlace {
        enum class Use {
            // The copy in use is shown again as it is: it holds what the encrypted file holds, or
            // a save that is still in progress and is written back as it ends. Its record stays.
            ShowAsIs,
            // A new copy is decrypted beside the copy (at NewCopyPath) and InstallCopy puts it in
            // place; until then the copy and its record stay as they are.
            MakeNew,
            // The copy holds changes that could not be written back (told as that): nothing may
            // be done to it.
            Unwritten,
        };
        Use use = Use::MakeNew;
        // With MakeNew: whether a record named the copy, and how many write-backs it had, when
        // this was decided.
        bool recorded = false;
        unsigned writeBacks = 0;
    };

    // Decides what a view request for the file at encryptedPath (its key keyGuid, stored when
    // byKey) does with the copy with that name in that folder. A copy in use is never replaced
    // while its encrypted file is the one it came from (unchanged but by the copy's own
    // write-backs): a save not written back yet is written back first, and the copy is shown as
    // it is, also while a save is still in progress (the watcher writes that back as it ends). A
    // new copy is made only when there is no record, the file was changed by another route, or
    // the record is not of this file under this key; pending changes that cannot be written back
    // make it Unwritten.
    CopyPlace ViewAgain(const std::string& name, const std::string& hash, const std::string& encryptedPath,
                        const std::string& keyGuid, bool byKey);

    // The name in the copy's folder under which a new copy is decrypted before InstallCopy gives
    // it the copy's name.
    static std::string NewCopyPath(const std::string& copyPath);

    enum class Installed { Yes, CopyShownAsIs, Failed };
    // Puts the new copy decrypted at newCopy (NewCopyPath) in place of the copy with that name in
    // that folder, and records it in place of the copy's record, as AddObservedFile does, in one
    // step that the watcher does not interleave. A file at the place that holds anything of its
    // own (a save not written back, a file no record names) is never overwritten but kept aside
    // in the folder as "kept-N-NAME", and the user is told (a KeptAside report). CopyShownAsIs:
    // a save of the copy was written back while the new copy was made, so the new copy is older
    // than the encrypted file; it is dropped and the copy is shown as it is. Failed: nothing was
    // changed (errno set). newCopy is gone afterwards in every case.
    Installed InstallCopy(const CopyPlace& decided, const std::string& name, const std::string& hash,
                          const std::string& path, const std::string& newCopy, const std::string& keyGuid, int format,
                          const FileIdentity& source);

    // Gives up the copy with that name in that folder (no application could open it): pending
    // changes are written back first; then its record goes, here and in the database, with its
    // folder. False when pending changes could not be written back: then everything is kept.
    bool DiscardObservedFile(const std::string& name, const std::string& hash);

    // Waits until the digests of encrypted files that are read in the background (those that
    // read a whole file: of a file a copy was just made from or written back into) are recorded.
    void WaitForDigests();

    // True while any copy is under observation.
    bool HasObservedFiles() const;

    void handleFileAction(WatchID watchid, const std::string& dir, const std::string& filename,
                          Action action, std::string oldFilename = "") override;
    // Saves in dir (a copy's folder watched only after it appeared or came back, or the whole
    // cache folder after the watcher lost events) may have gone unreported: every copy there
    // that changed is written back.
    void handleMissedEvents(WatchID watchid, const std::string& dir, bool recursive) override;

private:
    // Writes back each copy which selects that changed since it was last seen; the copies stay.
    // Errors are logged, never thrown.
    void WriteBackChangedCopies(const std::function<bool(const ObservedFile&)>& selects);
    // Removes the copy; unless keepFolder, its folder too when nothing else is in it.
    void RemovePlainCopy(const ObservedFile& record, bool keepFolder);
    // Removes the copy's folder when it is empty (or gone). False when it stays.
    bool RemoveCopyFolder(const ObservedFile& record);
    // Removes the copy as RemovePlainCopy does, but only as it was last seen (written back, or
    // found unchanged): a save since then would be lost with it, so a changed copy stays, marked
    // pending, for the watcher's report or the next scan. True when the copy went.
    bool RemoveCopyIfUnchanged(ObservedCopy& observed, bool keepFolder);
    // Tells the user, once a run for each folder, of the files beside the record's copy that
    // keep the folder: they may hold the user's work, so they and the copy stay.
    void TellFilesBeside(const ObservedFile& record);
    void CheckObservedFilesLocked();
    // Reads ahead, without the listener's lock, the encrypted files of the copies which selects
    // whose check a write-back may need soon: a copy that may have changed, whose file's status
    // is no longer the recorded one, asks for a digest of that file to tell new content from a
    // change of its status alone. The check under the lock then finds that digest known.
    void ReadDigestsAhead(const std::function<bool(const ObservedFile&)>& selects);
    // Computes the digests owed (WholeFileDigest::Defer: of the file a new copy came from, or a
    // write-back made), each without the listener's lock, and records each one whose file is
    // still as it was then. Called without the lock.
    void SettleDigests();
    // Starts SettleDigests on a thread of its own, unless one runs or none is owed: the watcher
    // thread goes on serving the other copies meanwhile. Called without the lock.
    void SettleDigestsLater();
    // Records a new copy at plainPath; the listener's lock is held.
    void AddObservedFileLocked(const std::string& name, const std::string& hash, const std::string& path,
                               const std::string& plainPath, const std::string& keyGuid, int format,
                               const FileIdentity& source);
    // Moves the file from (a name in folder, the copy's folder) aside under a free name
    // "kept-N-NAME", NAME the record's, and tells the user. 0, or the errno.
    int KeepAside(const OpenedFolder& folder, const std::string& from, const ObservedFile& record);
    // Writes back pending changes of the copy, then forgets its record; with removeCopy also its
    // database row and its folder. False (and everything kept) when pending changes could not be
    // written back.
    bool ForgetObservedFile(const std::string& name, const std::string& hash, bool removeCopy);
    bool ForgetObservedFileLocked(const std::string& name, const std::string& hash, bool removeCopy);

    FileWatcher watcher;
    WatchID watchId = -1;
    ObservedCopies observedFiles;
    WriteBack writeBack;
    Clock clock;
    // The copy folders whose files beside the copy were told in this run.
    std::set<std::string> toldFolders;
    mutable std::mutex mutex;
    // The thread that computes owed digests; settling while it runs, ending once the listener goes.
    std::thread settler;
    bool settling = false;
    bool ending = false;
    std::condition_variable settled;
};

}  // namespace vexmor::obpyx

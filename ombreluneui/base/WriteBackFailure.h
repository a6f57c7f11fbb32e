// A write-back of a viewing copy that did not happen, as the user is told of it: the encrypted
// file, the copy that keeps the changes, and why. Also the two things the user is told of a copy
// that are no failure: a write-back that made its file anew, a file kept aside from the place
// of a new copy, and files beside an expired copy that keep its folder.
#pragma once

#include <string>
#include <vector>

#include "CryptoEngine.h"
#include "SecretState.h"

namespace vexmor::obpyx {

struct WriteBackFailure {
    enum class Reason {
        // The key the copy was opened with is no longer stored.
        KeyMissing,
        // What stands at the path now is not the encrypted file the copy came from (a plain
        // file, a folder, a file under another key); it is left untouched.
        NotTheOpenedFile,
        // The file may not or cannot be replaced, or writing failed; error holds the errno value.
        SystemError,
        // The encrypted file was changed after the copy was made from it (another copy, another
        // route to it, another program, a restored backup); writing would undo that.
        ChangedSince,
        // The encrypted file at the path was written anew under the copy's key after the copy was
        // last recorded, and the record never learnt of the new file: what an earlier version of
        // the program does when it writes the copy back. Writing would undo what that file holds.
        WrittenAnew,
        // A symbolic link that names no file stands in the place of the encrypted file, which is
        // gone; no file is made through a link.
        LinkInPlace,
        // The encrypted file is gone and its folder is not the folder it was in: another folder,
        // or a symbolic link, stands at the folder's path; no file is made anywhere else.
        FolderReplaced,
        // Not a failure: the encrypted file was no longer there (deleted, renamed or moved away),
        // and the changes went into a new file at its path.
        MadeAnew,
        // Not a failure: a file stood at the place of a new copy that was not the recorded,
        // unchanged copy (an editor's save after its copy had gone, say); it was not overwritten
        // but kept aside at copyPath.
        KeptAside,
        // The key database cannot be opened because the keyring did not give its secret;
        // keyring tells why (no Secret Service, locked, secret gone). The key is still stored.
        KeyDatabaseClosed,
        // Not a failure: files that no record names (an editor's backup, a "Save As") stand
        // beside an expired copy in its folder, copyPath; they are kept, and so is the copy.
        // besideFiles names them.
        FilesBeside,
        // The encrypted file is there, but may not be read by the user (error holds the errno of
        // the open, EACCES say); it is left as it stands.
        Unreadable,
        // The key database's file cannot be opened or read (error holds the errno, EACCES say);
        // the key may well be stored still.
        KeyDatabaseFailed,
        // The changes went into the encrypted file, which holds its name, but the write could
        // not end as it should (error holds the errno): left and leftPath name the file left
        // beside it (the old encrypted file that could not be removed, or another program's file
        // that was moved onto the name during the write and could not be given it back),
        // accessNotGiven says the file keeps its owner's access alone, and unsynced says the
        // folder could not be synced, so the file is not known to be on disk.
        WrittenNotClean,
    };

    std::string encryptedPath;
    std::string copyPath;
    Reason reason = Reason::SystemError;
    int error = 0;
    // With NotTheOpenedFile: the file the encrypted file's path leads to now, when known.
    std::string foundPath;
    SecretState keyring = SecretState::Unknown;
    // With FilesBeside: the names of the files beside the copy.
    std::vector<std::string> besideFiles;
    // With WrittenNotClean, and with SystemError when an unfinished output could not be removed:
    // the file left beside the encrypted file, what it holds, and whether the folder was synced.
    WriteOutcome::Left left = WriteOutcome::Left::Nothing;
    std::string leftPath;
    bool unsynced = false;
    // With WrittenNotClean: the file could not be given its access (finalMode, the permission
    // bits it should have), so only its owner may use it.
    bool accessNotGiven = false;
    unsigned finalMode = 0;
};

}  // namespace vexmor::obpyx

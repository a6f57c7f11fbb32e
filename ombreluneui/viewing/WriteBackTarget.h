// Where a viewing copy's changes go, and whether they may go there: the encrypted file the
// record's path names, with symbolic links followed, so that a link stays a link and the file it
// names gets the changes (the new file is written beside that file and renamed over it). The
// folder of that file is opened once; what stands there is checked, and later written, only
// through that folder. When the record knows the file the copy came from, only that file, with
// the content it had, is replaced; a file that is gone is made anew only at the recorded path
// itself, in the folder it was in, never through a link found there.
#pragma once

#include "ObservedFile.h"
#include "OpenedFolder.h"

#include <sys/stat.h>

#include <memory>
#include <string>

namespace vexmor::obpyx {

struct WriteBackTarget {
    // What stands at the recorded path, measured against the file the copy came from.
    enum class Place {
        // The file the copy came from, unchanged since (or, without a recorded file, any file
        // there), or nothing: the file is gone and is made anew at the recorded path.
        Usable,
        // The path leads to another file (a link swapped in, another file moved or restored
        // there); foundPath tells which.
        OtherFile,
        // The file the copy came from, with other content than when the copy was made or last
        // written back (by another copy, another program, a backup restored into it): a write-back
        // would undo that. A change of its status alone (mode, owner, access list, attributes,
        // times) is no change.
        ChangedSince,
        // A symbolic link that names no file stands in the way (at the path, or along the way to a
        // file that is gone): nothing is ever created through a link.
        LinkInPlace,
        // The file is gone and its folder is not the folder it was in: a symbolic link stands at
        // the folder's path, or another folder (the record knows the folder by device and
        // inode). A file is made anew only in the folder it was in.
        FolderReplaced,
        // The file is there, but this user may not read it (its read permission was taken away,
        // say): it can be told neither from another state of it nor checked as a file the copy's
        // key opens, so it is left as it stands. refusal holds the errno of the open.
        Unreadable,
    };

    // The file the path names once every symbolic link is followed; the recorded path itself when
    // the file is gone. "" when the links cannot be followed.
    std::string path;
    // The folder of that file, opened once (none when the links cannot be followed or the folder
    // cannot be opened), and what stood at the name in it when it was checked.
    std::shared_ptr<OpenedFolder> folder;
    struct stat status {};
    bool exists = false;
    Place place = Place::Usable;
    // 0 when the file may be replaced (or created); otherwise an errno value that says why not:
    // EACCES or EROFS (the file, or its folder, may not be written by this user), EMLINK (the
    // file has more than one name: replacing one would leave the old content under the others),
    // EISDIR or EINVAL (not a regular file), ELOOP or ENAMETOOLONG (the links cannot be followed),
    // ENOENT (a link or a folder in the way names nothing), ELOOP, ENOTDIR or EXDEV (the folder of
    // a file that is gone is a link now, or not the folder it was in). Set for every place but
    // Usable too.
    int refusal = 0;
};

// opened: the file the copy was decrypted from, as it was then (unknown: any file counts, as in
// records of earlier versions).
WriteBackTarget FindWriteBackTarget(const std::string& encryptedPath, const FileIdentity& opened = FileIdentity());

// The identity of the file path names (links followed), with a digest of what it holds when it
// can be read (none when that would read a whole file and whole is Defer); unknown when its
// status cannot be read or it is not a regular file.
FileIdentity IdentityOf(const std::string& path, WholeFileDigest whole = WholeFileDigest::Read);

// Why the changes of a copy of the regular file (status file) at the name in folder could not be
// written back into it: 0 when they could, else EMLINK (more than one name), EACCES or EROFS.
int WriteBackRefusal(const OpenedFolder& folder, const struct stat& file);

// The path of the file path names, every link and "." or ".." resolved; path unchanged when it
// cannot be resolved (a file that is gone, say).
std::string ResolvedPath(const std::string& path);

}  // namespace vexmor::obpyx

// Where a viewing copy's changes go, and whether they may go there: the encrypted file the
// record's path names, with symbolic links followed, so that a link stays a link and the file it
// names gets the changes (the new file is written beside that file and renamed over it).
#pragma once

#include <string>

namespace vexmor::obpyx {

struct WriteBackTarget {
    // The file the path names once every symbolic link is followed; may not exist (a deleted
    // encrypted file, a dangling link), then it is created there. "" when the links cannot be
    // followed.
    std::string path;
    bool exists = false;
    // 0 when the file may be replaced (or created); otherwise an errno value that says why not:
    // EACCES or EROFS (the file, or its folder, may not be written by this user), EMLINK (the
    // file has more than one name: replacing one would leave the old content under the others),
    // EISDIR or EINVAL (not a regular file), ELOOP or ENAMETOOLONG (the links cannot be followed).
    int refusal = 0;
};

WriteBackTarget FindWriteBackTarget(const std::string& encryptedPath);

}  // namespace vexmor::obpyx

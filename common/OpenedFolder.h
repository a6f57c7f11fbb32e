// The folder that holds a file, opened once, and the file's name in it. Every step of one
// operation on the file (its status, what it holds, the checks of who may write it, the write
// itself) reaches the file through this folder by its single name, never through its path again,
// so a folder on the path that is renamed or swapped for a link meanwhile changes nothing: a
// swap before the folder is opened shows in what stands at the name, one after it is not seen.
#pragma once

#include "ObservedFile.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ob_file_handle;

namespace vexmor::obpyx {

// Whether an identity's digest may read a whole file: a file whose header carries the integrity
// hash is told by its first and last bytes, one without it (client format) only by every byte,
// which takes seconds for a large file. Defer leaves such a file without a digest (content
// empty), for the caller to compute once no lock that others wait for is held.
enum class WholeFileDigest { Read, Defer };

class OpenedFolder {
public:
    // Opens the folder that holds the last name of path (taken from the working folder when
    // relative), walking the path one step at a time through the core's resolver: every link on
    // the way is followed by hand under its rule (a link someone else may have put there is
    // refused with kLinkRefused), and each folder is held open as it is passed. Throws
    // std::system_error with the errno (ENOENT, ENOTDIR, ELOOP, EISDIR for a path that names no
    // file in a folder, kLinkRefused, ...).
    explicit OpenedFolder(const std::string& path);
    // How the folder is reached by OpenedFolder(path, LastStep::NotFollowed): a link at the
    // folder's own last step is not followed but refused (ELOOP), for a file that is to be made
    // anew only in the folder it was in; links before it are followed as above.
    enum class LastStep { NotFollowed };
    OpenedFolder(const std::string& path, LastStep);
    ~OpenedFolder();
    OpenedFolder(const OpenedFolder&) = delete;
    OpenedFolder& operator=(const OpenedFolder&) = delete;

    // The folder's path as it was opened (for messages) and the file's name in it.
    const std::string& FolderPath() const { return folderPath_; }
    const std::string& Name() const { return name_; }
    // The folder's file handle for the core; owned by this object.
    ob_file_handle* Handle() const { return handle_; }

    // What stands at the name, not followed: 0, or the errno (ENOENT when nothing does).
    int Status(struct stat& out) const;
    // The regular file at the name, not followed, with a digest of what it holds and this
    // folder's device and inode; unknown when no regular file stands there. The digest is empty
    // when the file cannot be read. When the file's status is the one known has (SameStatus), its
    // content is known's too and is not read.
    FileIdentity Identity(const FileIdentity& known = FileIdentity(),
                          WholeFileDigest whole = WholeFileDigest::Read) const;
    // This folder's device and inode: 0, or the errno.
    int FolderStatus(struct stat& out) const;
    // 0 when this user may open what stands at the name for reading (not followed); else the
    // errno of the open (EACCES, ...).
    int ReadRefusal() const;
    // The path of this very folder as the system knows it now (every link resolved), "" when it
    // cannot be told.
    std::string ActualPath() const;
    // 0 when this user may replace the name: write the file at it (when one is there) and make
    // and remove names in the folder; else the errno of the check (EACCES, EROFS, ...).
    int WriteRefusal(bool exists) const;
    // Gives the file from (a name in this folder) the name to without ever replacing what is
    // there: 0, or the errno (EEXIST when the name is taken).
    int RenameWithoutReplacing(const std::string& from, const std::string& to) const;

private:
    ob_file_handle* handle_ = nullptr;
    std::string folderPath_;
    std::string name_;
};

// The encrypted file at the name in a folder opened once, opened once for reading (a link at the
// name is not followed): what is recorded of the file (its identity) and what is decrypted from it
// come from this one open file, whatever the name leads to meanwhile.
class OpenedFile {
public:
    // Throws std::system_error with the errno: ENOENT, ELOOP (a link at the name), EISDIR or
    // EINVAL (not a regular file), EACCES, ...
    explicit OpenedFile(const OpenedFolder& folder);
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // The folder's path and the name, for messages.
    const std::string& Path() const { return path_; }
    // The file's status when it was opened.
    const struct stat& Status() const { return status_; }
    // The file's handle for the core; owned by this object.
    ob_file_handle* Handle() const { return handle_; }
    // The identity of the open file now, with the digest of what it holds and its folder.
    FileIdentity Identity(WholeFileDigest whole = WholeFileDigest::Read) const;

private:
    ob_file_handle* handle_ = nullptr;
    std::string path_;
    struct stat status_ {};
    struct stat folderStatus_ {};
};

// For tests only: called with the folder's path each time an OpenedFolder has opened its folder,
// before any step in it (the moment at which another user's swap of a folder on the path
// matters). Empty by default.
void SetFolderOpenedHook(std::function<void(const std::string&)> hook);

// The identity of a regular file from its status, without a content digest; unknown for anything
// else.
FileIdentity IdentityFromStatus(const struct stat& status);

// True when both identities are known and tell the same file with the same status: device, inode,
// size, modification and status-change time. Its content is then the same too: no write, and no
// setting back of its times, leaves the status-change time as it was.
bool SameStatus(const FileIdentity& one, const FileIdentity& other);

// The identity of the open regular file descriptor, with a digest of what it holds (taken from
// known, unread, when the file's status is known's); unknown for anything else.
FileIdentity IdentityOfDescriptor(int descriptor, const FileIdentity& known = FileIdentity(),
                                  WholeFileDigest whole = WholeFileDigest::Read);

// The content digest (FileIdentity::content) of a file without an integrity hash from the core's
// digest of it taken while it was written (ob_written_digest.h): the same bytes in the same order
// as a digest read from the file gives.
std::string WrittenDigestText(const std::uint8_t* digest, std::size_t length);

// Called on the computing thread before every digest that reads a whole file; for tests that
// count them or look at what is held meanwhile. None by default.
void SetWholeFileDigestHook(std::function<void()> hook);

}  // namespace vexmor::obpyx

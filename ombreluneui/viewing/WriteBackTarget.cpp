#include "WriteBackTarget.h"

#include "Links.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexmor::obpyx {

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the folder of path for a file to be made anew in it, without following a link at the
// folder's own last step, into folder; 0 when it is the folder the file was in (opened, as a
// record knows it), else the errno: ELOOP or ENOTDIR for a link there, EXDEV for another folder.
int OpenOwnFolder(const std::string& path, const FileIdentity& opened, std::shared_ptr<OpenedFolder>& folder) {
    std::shared_ptr<OpenedFolder> own;
    try {
        own = std::make_shared<OpenedFolder>(path, OpenedFolder::LastStep::NotFollowed);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    if (opened.folderKnown) {
        struct stat status {};
        const int error = own->FolderStatus(status);
        if (error != 0) return error;
        if (static_cast<std::uint64_t>(status.st_dev) != opened.folderDevice ||
            static_cast<std::uint64_t>(status.st_ino) != opened.folderInode) {
            return EXDEV;
        }
    } else if (own->ActualPath() != FolderOf(path)) {
        // A folder on the way was replaced by a link: the path leads elsewhere now.
        return EXDEV;
    }
    folder = std::move(own);
    return 0;
}

}  // namespace

FileIdentity IdentityOf(const std::string& path, WholeFileDigest whole) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0) {
        FileIdentity identity = IdentityOfDescriptor(descriptor, FileIdentity(), whole);
        ::close(descriptor);
        return identity;
    }
    // A file this user may not read is still told apart by its status.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return FileIdentity();
    return IdentityFromStatus(status);
}

int WriteBackRefusal(const OpenedFolder& folder, const struct stat& file) {
    if (file.st_nlink > 1) return EMLINK;
    return folder.WriteRefusal(true);
}

std::string ResolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

WriteBackTarget FindWriteBackTarget(const std::string& encryptedPath, const FileIdentity& opened) {
    WriteBackTarget target;
    LinkChainEnd end;
    target.refusal = FollowLinks(encryptedPath, end);
    if (target.refusal != 0) return target;
    target.path = end.path;
    // From here on the file is looked at, and later written, only through its folder opened once.
    try {
        target.folder = std::make_shared<OpenedFolder>(end.path);
    } catch (const std::system_error& error) {
        target.refusal = error.code().value();
        return target;
    }
    struct stat& status = target.status;
    const int statusError = target.folder->Status(status);
    if (statusError != 0 && statusError != ENOENT) {
        target.refusal = statusError;
        return target;
    }
    const bool found = statusError == 0;
    target.exists = found;
    if (!found) {
        // The file is gone. A link that led here names nothing: a file made where it leads could
        // be any file (an autostart entry, say), so none is made. The recorded path itself gets
        // the new file, but only in the folder it was in: when a folder on the way was replaced
        // by a link, the path leads elsewhere now.
        if (end.hops > 0) {
            target.place = WriteBackTarget::Place::LinkInPlace;
            target.refusal = ENOENT;
            return target;
        }
        // The folder is opened anew without following a link at its own last step, and must
        // be the folder the file was in: the one the record names by device and inode, or, for a
        // record that does not know it, the folder whose path is the recorded one.
        const int folderError = OpenOwnFolder(encryptedPath, opened, target.folder);
        if (folderError != 0) {
            if (folderError == ELOOP || folderError == ENOTDIR || folderError == EXDEV) {
                target.place = WriteBackTarget::Place::FolderReplaced;
            }
            target.refusal = folderError;
            return target;
        }
    } else if (S_ISLNK(status.st_mode)) {
        // The end of the chain became a link after it was followed: another file is there now.
        target.place = WriteBackTarget::Place::OtherFile;
        target.refusal = EEXIST;
        return target;
    } else if (S_ISDIR(status.st_mode)) {
        target.refusal = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        target.refusal = EINVAL;
    } else {
        const int readError = target.folder->ReadRefusal();
        if (readError != 0) {
            target.place = WriteBackTarget::Place::Unreadable;
            target.refusal = readError;
            return target;
        }
        if (opened.known) {
            // A file whose status is as recorded is not read: only a changed status asks for
            // its digest, to tell new content from a change of the status alone.
            const FileIdentity standing = target.folder->Identity(opened);
            if (!standing.SameFile(opened)) {
                target.place = WriteBackTarget::Place::OtherFile;
                target.refusal = EEXIST;
                return target;
            }
            if (!standing.SameState(opened)) {
                target.place = WriteBackTarget::Place::ChangedSince;
                target.refusal = EEXIST;
                return target;
            }
        }
        if (status.st_nlink > 1) target.refusal = EMLINK;
    }
    // The new file is made in the folder and renamed over the old one.
    if (target.refusal == 0) target.refusal = target.folder->WriteRefusal(found);
    return target;
}

}  // namespace vexmor::obpyx

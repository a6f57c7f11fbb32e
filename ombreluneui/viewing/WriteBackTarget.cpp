#include "WriteBackTarget.h"

#include "Links.h"

#include <cerrno>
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
        if (opened.known) {
            const std::string folder = FolderOf(encryptedPath);
            char* resolved = ::realpath(folder.c_str(), nullptr);
            const bool sameFolder = resolved != nullptr && folder == resolved;
            std::free(resolved);
            if (!sameFolder) {
                target.place = WriteBackTarget::Place::LinkInPlace;
                target.refusal = ENOENT;
                return target;
            }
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

#include "WriteBackTarget.h"

#include "Links.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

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

// 0 when this user may write path (a folder: create and remove entries in it), else the errno
// of the check (EACCES, EROFS, ...).
int WriteRefusal(const std::string& path, int mode) {
    return ::access(path.c_str(), mode) == 0 ? 0 : (errno != 0 ? errno : EACCES);
}

}  // namespace

FileIdentity IdentityFromStatus(const struct stat& status) {
    FileIdentity identity;
    if (!S_ISREG(status.st_mode)) return identity;
    identity.known = true;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::int64_t>(status.st_size);
    identity.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

FileIdentity IdentityOf(const std::string& path) {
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

std::string NewFileBeside(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (;;) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.new", static_cast<unsigned>(random()));
        std::string candidate = folder + "." + name + suffix;
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0 && errno == ENOENT) return candidate;
    }
}

int PlaceNewFile(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    // A file system without the no-replace rename: a second name, which is never given over an
    // existing one either, then the first name goes.
    if (error == EINVAL || error == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        error = errno;
    }
    return error;
}

WriteBackTarget FindWriteBackTarget(const std::string& encryptedPath, const FileIdentity& opened) {
    WriteBackTarget target;
    LinkChainEnd end;
    target.refusal = FollowLinks(encryptedPath, end);
    if (target.refusal != 0) return target;
    const std::string& current = end.path;
    const struct stat& status = end.status;
    const bool found = end.exists;
    target.path = current;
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
    } else if (S_ISDIR(status.st_mode)) {
        target.refusal = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        target.refusal = EINVAL;
    } else {
        if (opened.known) {
            const FileIdentity standing = IdentityFromStatus(status);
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
        if (status.st_nlink > 1) {
            target.refusal = EMLINK;
        } else {
            target.refusal = WriteRefusal(current, W_OK);
        }
    }
    // The new file is made in the folder and renamed over the old one.
    if (target.refusal == 0) target.refusal = WriteRefusal(FolderOf(current), W_OK | X_OK);
    return target;
}

}  // namespace vexmor::obpyx

#include "WriteBackTarget.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vexmor::obpyx {

namespace {

constexpr int kMaxLinkHops = 40;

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

WriteBackTarget FindWriteBackTarget(const std::string& encryptedPath) {
    WriteBackTarget target;
    std::string current = encryptedPath;
    struct stat status {};
    bool found = false;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                target.refusal = errno;
                return target;
            }
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            found = true;
            break;
        }
        std::vector<char> buffer(PATH_MAX);
        const ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() - 1) {
            target.refusal = length < 0 ? errno : ENAMETOOLONG;
            return target;
        }
        const std::string next(buffer.data(), static_cast<std::size_t>(length));
        current = next[0] == '/' ? next : FolderOf(current) + "/" + next;
        if (hop == kMaxLinkHops) {
            target.refusal = ELOOP;
            return target;
        }
    }
    target.path = current;
    target.exists = found;
    if (found) {
        if (S_ISDIR(status.st_mode)) {
            target.refusal = EISDIR;
        } else if (!S_ISREG(status.st_mode)) {
            target.refusal = EINVAL;
        } else if (status.st_nlink > 1) {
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

#include "CopyFolder.h"

#include "Paths.h"
#include "Rules.h"
#include "ob_logger.h"
#include "ob_providers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

OB_LOG_CATEGORY("UI Model")

namespace vexmor::obpyx {

namespace {

std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LowerHex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Throws the failure of a folder of the viewing copies as a filesystem_error naming the folder.
// EPERM is reported as EACCES: the worker reads EPERM as a wrong pass-phrase, which this is not.
[[noreturn]] void ThrowFolderError(int error, const char* what, const std::string& folder) {
    if (error == EPERM || error == 0) error = EACCES;
    throw std::filesystem::filesystem_error(what, folder, std::error_code(error, std::generic_category()));
}

// Makes sure path is a folder of this user that no one else can enter: creates it 0700 when it
// is missing and tightens one of ours to 0700. A link, anything that is not a folder, or a
// folder of another user is refused, since the plain viewing copies go in there.
void EnsurePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to create temp folder (%d).", error);
        ThrowFolderError(error, "Failed to create the folder of the viewing copy", path);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Refusing cache folder that is a link or not a folder (%d).", error);
        ThrowFolderError(error, "The cache folder is a link or not a folder", path);
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        ThrowFolderError(error, "Cannot read the status of the cache folder", path);
    }
    if (status.st_uid != ::geteuid()) {
        ::close(fd);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Refusing cache folder owned by user %ld.", static_cast<long>(status.st_uid));
        ThrowFolderError(EACCES, "The cache folder belongs to another user", path);
    }
    if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to make the cache folder private (%d).", error);
        ThrowFolderError(error, "Cannot make the cache folder private", path);
    }
    ::close(fd);
}

}  // namespace
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* current = ::getcwd(nullptr, 0);
    if (current == nullptr) return std::string();
    std::string absolute(current);
    std::free(current);
    if (absolute.empty() || absolute[0] != '/') return std::string();
    if (absolute.back() != '/') absolute += '/';
    return absolute + path;
}

std::string PrepareCopyFolder(const std::string& filePath, int passphraseDerived, std::string& folderName) {
    const std::string name = LastComponent(passphraseDerived == 1 ? RemoveEncryptedExtension(filePath) : filePath);
    if (name.empty() || name == "." || name == "..")
        throw std::system_error(EINVAL, std::generic_category(), "No file name for the viewing copy");

    std::string absolute = AbsolutePath(filePath);
    if (absolute.empty()) {
        ob_log(OB_LOGGER(), OB_LOG_INFO, "Could not determine absolute path for source file.");
        absolute = filePath;
    }
    std::uint8_t digest[32];
    if (ob_digest_size(OB_DIGEST_SHA256) != sizeof digest ||
        ob_digest_compute(OB_DIGEST_SHA256, absolute.data(), absolute.size(), digest) != 0) {
        // Without the digest there is no private folder for the copy; the copy is never put
        // directly into the cache folder, whose sub-folders the clean-up removes whole.
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to compute the name of the viewing folder.");
        throw std::system_error(EIO, std::generic_category(), "Failed to compute the name of the viewing folder");
    }
    folderName = LowerHex(digest, sizeof digest);

    std::string cache;
    try {
        cache = GetCacheDir().string();
    } catch (const std::filesystem::filesystem_error& e) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to create temp folder (%d).", e.code().value());
        ThrowFolderError(e.code().value(), "Failed to create the cache folder", e.path1().string());
    } catch (const std::system_error& e) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to create temp folder (%d).", e.code().value());
        ThrowFolderError(e.code().value(), "Failed to create the cache folder", std::string());
    }
    EnsurePrivateFolder(cache);
    const std::string folder = cache + "/" + folderName;
    EnsurePrivateFolder(folder);
    return folder + "/" + name;
}

bool NamesACopy(const ObservedFile& record) {
    if (record.hash.size() != 64) return false;
    for (char c : record.hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return !record.name.empty() && record.name != "." && record.name != ".." &&
           record.name.find('/') == std::string::npos && record.name.find('\0') == std::string::npos;
}

std::string CopyFolderOf(const ObservedFile& record) {
    return GetCacheDir().string() + "/" + record.hash;
}

std::string CopyPathOf(const ObservedFile& record) {
    return CopyFolderOf(record) + "/" + record.name;
}

}  // namespace vexmor::obpyx

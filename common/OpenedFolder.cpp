#include "OpenedFolder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "ob_encrypted_file_header.h"
#include "ob_file_handle.h"
#include "ob_providers.h"

namespace vexmor::obpyx {

namespace {

constexpr std::size_t kDigestPart = 4096;

[[noreturn]] void Throw(int error, const char* what) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), what);
}

std::function<void(const std::string&)>& FolderOpenedHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void AddFolder(FileIdentity& identity, const struct stat& folder) {
    if (!identity.known) return;
    identity.folderKnown = true;
    identity.folderDevice = static_cast<std::uint64_t>(folder.st_dev);
    identity.folderInode = static_cast<std::uint64_t>(folder.st_ino);
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd == nullptr) Throw(errno, "Cannot find the working folder");
    return std::string(cwd.get()) + "/" + path;
}


ob_file_handle* RootFactory() {
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) Throw(errno, "Cannot open the root folder");
    ob_file_handle* factory = plain_file_handle_create(root, 1);
    if (factory == nullptr) {
        ::close(root);
        Throw(ENOMEM, "Cannot open the root folder");
    }
    return factory;
}

// Reads length bytes at offset into buffer, to the end of the file; false on a read error.
bool ReadAt(int descriptor, std::uint8_t* buffer, std::size_t length, off_t offset, std::size_t& got) {
    got = 0;
    while (got < length) {
        const ssize_t count = ::pread(descriptor, buffer + got, length - got, offset + static_cast<off_t>(got));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    return true;
}

// True when bytes (the first bytes of a file) are the header of an encrypted file that carries
// the integrity hash: a keyed hash over the whole file, so the header alone changes with any
// change of what the file holds.
bool CarriesIntegrityHash(const std::uint8_t* bytes, std::size_t length) {
    std::unique_ptr<ob_encrypted_file_header, decltype(&ob_encrypted_file_header_destroy)> header(
        ob_encrypted_file_header_copy(bytes, length), &ob_encrypted_file_header_destroy);
    return header && ob_encrypted_file_header_is_valid(header.get()) &&
           ob_encrypted_file_header_has_integrity_hash(header.get());
}

// Adds the bytes from offset to the end of the file to digest; false on a read error.
bool DigestFrom(int descriptor, ob_digest* digest, off_t offset) {
    std::uint8_t buffer[16 * kDigestPart];
    for (;;) {
        std::size_t got = 0;
        if (!ReadAt(descriptor, buffer, sizeof buffer, offset, got)) return false;
        if (got == 0) return true;
        if (ob_digest_update(digest, buffer, got) != 0) return false;
        offset += static_cast<off_t>(got);
    }
}

// Digests of whole files read lately, each with the status its file had before and after it was
// read: a file with that very status still holds those bytes, so it is not read again (a check
// made under a lock finds the digest read before the lock was taken).
struct KnownDigest {
    FileIdentity status;
    std::string content;
};
constexpr std::size_t kKnownDigests = 32;

std::mutex& KnownDigestsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::deque<KnownDigest>& KnownDigests() {
    static std::deque<KnownDigest> digests;
    return digests;
}

// The digest remembered for a file with that status, in the form asked for (fileOrder: an
// unmarked digest of every byte in file order, as earlier versions recorded it).
std::string KnownDigestOf(const FileIdentity& status, bool fileOrder) {
    std::lock_guard<std::mutex> lock(KnownDigestsMutex());
    for (const KnownDigest& known : KnownDigests()) {
        if (SameStatus(known.status, status) && IsMarkedWholeFileDigest(known.content) != fileOrder) {
            return known.content;
        }
    }
    return std::string();
}

void RememberDigest(const FileIdentity& status, const std::string& content) {
    std::lock_guard<std::mutex> lock(KnownDigestsMutex());
    std::deque<KnownDigest>& digests = KnownDigests();
    digests.push_front(KnownDigest{status, content});
    if (digests.size() > kKnownDigests) digests.pop_back();
}

std::mutex& HookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& Hook() {
    static std::function<void()> hook;
    return hook;
}

void CallWholeFileDigestHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(HookMutex());
        hook = Hook();
    }
    if (hook) hook();
}

std::string Hexadecimal(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// SHA-256 of what the file holds, as hexadecimal digits: of the first and the last kDigestPart
// bytes (each byte once) when the file begins with a header that carries the integrity hash,
// else of every byte (a client-format file has no hash: a change anywhere in it must show): the
// bytes after the first kDigestPart, then the first ones, as a file is digested while it is
// written (marked), or, with fileOrder, in file order (unmarked, as earlier versions took it); or,
// with WholeFileDigest::Defer, none. Empty when the file cannot be read or no digest provider is
// registered (the engine registers them when it is made).
std::string ContentDigest(int descriptor, std::int64_t size, WholeFileDigest whole, bool fileOrder,
                          bool& readWhole) {
    std::unique_ptr<ob_digest, decltype(&ob_digest_destroy)> digest(ob_digest_create(OB_DIGEST_SHA256),
                                                                      &ob_digest_destroy);
    if (!digest) return std::string();
    std::uint8_t buffer[kDigestPart];
    std::size_t got = 0;
    if (!ReadAt(descriptor, buffer, kDigestPart, 0, got)) return std::string();
    if (!CarriesIntegrityHash(buffer, got)) {
        if (whole == WholeFileDigest::Defer) return std::string();
        CallWholeFileDigestHook();
        readWhole = true;
        if (fileOrder && ob_digest_update(digest.get(), buffer, got) != 0) return std::string();
        if (!DigestFrom(descriptor, digest.get(), static_cast<off_t>(got))) return std::string();
        if (!fileOrder && ob_digest_update(digest.get(), buffer, got) != 0) return std::string();
        std::uint8_t out[32];
        if (ob_digest_size(OB_DIGEST_SHA256) != sizeof out || ob_digest_final(digest.get(), out) != 0) {
            return std::string();
        }
        return (fileOrder ? std::string() : std::string(kWholeFileDigestMark)) + Hexadecimal(out, sizeof out);
    }
    if (ob_digest_update(digest.get(), buffer, got) != 0) return std::string();
    const std::int64_t tail = size - static_cast<std::int64_t>(kDigestPart);
    if (tail > 0) {
        const std::int64_t from =
            tail > static_cast<std::int64_t>(kDigestPart) ? tail : static_cast<std::int64_t>(kDigestPart);
        if (!ReadAt(descriptor, buffer, static_cast<std::size_t>(size - from), static_cast<off_t>(from), got) ||
            ob_digest_update(digest.get(), buffer, got) != 0) {
            return std::string();
        }
    }
    std::uint8_t out[32];
    if (ob_digest_size(OB_DIGEST_SHA256) != sizeof out || ob_digest_final(digest.get(), out) != 0) return std::string();
    return Hexadecimal(out, sizeof out);
}

}  // namespace

std::string WrittenDigestText(const std::uint8_t* digest, std::size_t length) {
    return std::string(kWholeFileDigestMark) + Hexadecimal(digest, length);
}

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

bool SameStatus(const FileIdentity& one, const FileIdentity& other) {
    return one.SameFile(other) && one.size == other.size && one.modified == other.modified &&
           one.changed == other.changed;
}

FileIdentity IdentityOfDescriptor(int descriptor, const FileIdentity& known, WholeFileDigest whole) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return FileIdentity();
    FileIdentity identity = IdentityFromStatus(status);
    // Nothing was written to a file whose status is as it was: what it holds is known.
    if (SameStatus(identity, known)) {
        identity.content = known.content;
        return identity;
    }
    if (!identity.known) return identity;
    // A digest recorded by an earlier version in file order is compared with one in that order.
    const bool fileOrder = !known.content.empty() && !IsMarkedWholeFileDigest(known.content);
    identity.content = KnownDigestOf(identity, fileOrder);
    if (!identity.content.empty()) return identity;
    bool readWhole = false;
    identity.content = ContentDigest(descriptor, identity.size, whole, fileOrder, readWhole);
    // Kept when nothing wrote to the file while it was read.
    struct stat after {};
    if (readWhole && !identity.content.empty() && ::fstat(descriptor, &after) == 0 &&
        SameStatus(IdentityFromStatus(after), identity)) {
        RememberDigest(identity, identity.content);
    }
    return identity;
}

void SetFolderOpenedHook(std::function<void(const std::string&)> hook) {
    FolderOpenedHook() = std::move(hook);
}

void SetWholeFileDigestHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(HookMutex());
    Hook() = std::move(hook);
}

OpenedFolder::OpenedFolder(const std::string& path) {
    const std::string absolute = AbsolutePath(path);
    ob_file_handle* factory = RootFactory();
    char* name = nullptr;
    char* folder = nullptr;
    handle_ = ob_file_handle_open_folder(factory, absolute.c_str(), &name, &folder);
    const int error = errno;
    ob_file_handle_release(factory);
    if (handle_ == nullptr) Throw(error, "Cannot open the folder of the file");
    name_ = name;
    folderPath_ = folder;
    std::free(name);
    std::free(folder);
    if (FolderOpenedHook()) FolderOpenedHook()(folderPath_);
}

OpenedFolder::OpenedFolder(const std::string& path, LastStep) {
    const std::string absolute = AbsolutePath(path);
    const std::size_t slash = absolute.rfind('/');
    const std::string last = absolute.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") Throw(EISDIR, "Cannot open the folder of the file");
    ob_file_handle* factory = RootFactory();
    ob_resolved place;
    const int result = ob_file_handle_resolve(factory, absolute.c_str(), OB_RESOLVE_FOLDER_NOT_FOLLOWED, &place);
    const int error = errno;
    ob_file_handle_release(factory);
    if (result != 0) Throw(error, "Cannot open the folder of the file");
    handle_ = place.folder;
    place.folder = nullptr;
    name_ = place.name;
    folderPath_ = place.folder_path;
    ob_resolved_clear(&place);
    if (FolderOpenedHook()) FolderOpenedHook()(folderPath_);
}

OpenedFolder::~OpenedFolder() {
    ob_file_handle_release(handle_);
}

int OpenedFolder::Status(struct stat& out) const {
    return ::fstatat(plain_file_handle_descriptor(handle_), name_.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

FileIdentity OpenedFolder::Identity(const FileIdentity& known, WholeFileDigest whole) const {
    const int folder = plain_file_handle_descriptor(handle_);
    FileIdentity identity;
    const int descriptor = ::openat(folder, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0) {
        identity = IdentityOfDescriptor(descriptor, known, whole);
        ::close(descriptor);
    } else {
        // A file this user may not read is still told apart by its status.
        struct stat status {};
        if (Status(status) == 0) identity = IdentityFromStatus(status);
    }
    struct stat own {};
    if (FolderStatus(own) == 0) AddFolder(identity, own);
    return identity;
}

int OpenedFolder::ReadRefusal() const {
    const int descriptor = ::openat(plain_file_handle_descriptor(handle_), name_.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return errno;
    ::close(descriptor);
    return 0;
}

int OpenedFolder::FolderStatus(struct stat& out) const {
    return ::fstat(plain_file_handle_descriptor(handle_), &out) == 0 ? 0 : errno;
}

std::string OpenedFolder::ActualPath() const {
    const std::string link = "/proc/self/fd/" + std::to_string(plain_file_handle_descriptor(handle_));
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
    return resolved != nullptr ? std::string(resolved.get()) : std::string();
}

OpenedFile::OpenedFile(const OpenedFolder& folder) {
    path_ = folder.FolderPath() == "/" ? "/" + folder.Name() : folder.FolderPath() + "/" + folder.Name();
    const int folderError = folder.FolderStatus(folderStatus_);
    if (folderError != 0) Throw(folderError, "Cannot read the folder of the file");
    handle_ = ob_file_handle_open(folder.Handle(), folder.Name().c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (handle_ == nullptr) Throw(errno, "Cannot open the file");
    if (ob_file_handle_fgetattr(handle_, &status_) != 0) {
        const int error = errno;
        ob_file_handle_release(handle_);
        Throw(error, "Cannot read the file");
    }
    if (!S_ISREG(status_.st_mode)) {
        ob_file_handle_release(handle_);
        Throw(S_ISDIR(status_.st_mode) ? EISDIR : EINVAL, "Not a regular file");
    }
}

OpenedFile::~OpenedFile() {
    ob_file_handle_release(handle_);
}

FileIdentity OpenedFile::Identity(WholeFileDigest whole) const {
    FileIdentity identity = IdentityOfDescriptor(plain_file_handle_descriptor(handle_), FileIdentity(), whole);
    AddFolder(identity, folderStatus_);
    return identity;
}

int OpenedFolder::WriteRefusal(bool exists) const {
    const int folder = plain_file_handle_descriptor(handle_);
    if (exists && ::faccessat(folder, name_.c_str(), W_OK, 0) != 0) return errno != 0 ? errno : EACCES;
    if (::faccessat(folder, ".", W_OK | X_OK, 0) != 0) return errno != 0 ? errno : EACCES;
    return 0;
}

int OpenedFolder::RenameWithoutReplacing(const std::string& from, const std::string& to) const {
    return ob_file_handle_rename_noreplace(handle_, from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace vexmor::obpyx

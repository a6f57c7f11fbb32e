// Helpers for the tests of the encrypted container: a temporary folder, whole-file reads and
// writes, little-endian field access and a test pass-phrase key with cheap Argon2 parameters.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "ob_botan.h"
#include "ob_encrypted_file.h"
#include "ob_encrypted_file_header.h"
#include "ob_encrypted_file_manager.h"
#include "ob_file_handle.h"
#include "ob_kek.h"
#include "ob_kek_derive.h"
#include "ob_kek_extension.h"
#include "ob_kek_storage.h"

namespace ob_test {

// Recomputes the HMAC of a stored variant-5 file from its DEK and the file's bytes, in Python;
// prints the MAC and then the plain integrity key, both in hex.
inline const char *const kStoredMacScript = R"(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
dek = bytes.fromhex(sys.argv[1])
stored = open(sys.argv[2], 'rb').read()
mode = modes.XTS(bytes(16)) if sys.argv[3] == 'xts' else modes.CBC(bytes(16))
header, data = bytearray(stored[:4096]), stored[4096:]
d = Cipher(algorithms.AES(dek), mode).decryptor()
key = d.update(bytes(header[3496:3528])) + d.finalize()
header[3528:3560] = bytes(32)
print(hmac.new(key, data + bytes(header), hashlib.sha256).hexdigest(), key.hex())
)";

using Bytes = std::vector<uint8_t>;

// Fills size bytes from a linear congruential sequence, so equal size and seed always give equal
// bytes and different seeds give different contents for comparisons.
inline Bytes pattern_bytes(size_t size, uint32_t seed = 1)
{
    Bytes bytes(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 of the state are used, because the low bits of this recurrence repeat with
        // short periods.
        bytes[i] = (uint8_t)(x >> 16);
    }
    return bytes;
}

inline Bytes read_file(const std::string &path)
{
    Bytes bytes;
    // Returns an empty vector when the file cannot be opened, the same as for an empty file; a
    // read error ends the loop and keeps whatever was read so far.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor == -1)
        return bytes;
    uint8_t buffer[65536];
    ssize_t got;
    while ((got = read(descriptor, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    close(descriptor);
    return bytes;
}

inline void write_file(const std::string &path, const Bytes &bytes, mode_t mode = 0644)
{
    // Creates or truncates the file. The ASSERT macros only return from this helper, so a caller
    // must check HasFatalFailure() if it needs to stop the test.
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_NE(descriptor, -1) << path << ": " << strerror(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(descriptor, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(put, 0);
        done += (size_t)put;
    }
    close(descriptor);
}

inline bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow symbolic links, so a dangling link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

inline std::set<std::string> list_folder(const std::string &folder)
{
    // A std::set gives the names sorted and without "." and "..", so tests can compare whole
    // listings; a missing folder gives an empty set.
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(dir);
    return names;
}

inline uint32_t le32(const Bytes &b, size_t offset)
{
    // Little-endian read with no bounds check; the caller must make sure offset + 4 is within the
    // buffer.
    return (uint32_t)b[offset] | ((uint32_t)b[offset + 1] << 8) | ((uint32_t)b[offset + 2] << 16)
           | ((uint32_t)b[offset + 3] << 24);
}

inline uint16_t le16(const uint8_t *b)
{
    return (uint16_t)(b[0] | (b[1] << 8));
}

inline int64_t le64(const Bytes &b, size_t offset)
{
    uint64_t v = 0;
    // Builds the value from the highest byte down, so b[offset] ends up in the low 8 bits; the
    // result is reinterpreted as signed.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[offset + (size_t)i];
    return (int64_t)v;
}

inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// A copy of bytes with the little-endian field of width bytes (2 or 4) at offset set to value.
inline Bytes with_field(Bytes bytes, size_t offset, int width, uint32_t value)
{
    // Any width other than 4 is written as 2 bytes, keeping only the low 16 bits of value; bytes
    // is taken by value, so the caller's buffer is left unchanged.
    if (width == 4)
        put32(bytes.data() + offset, value);
    else
        put16(bytes.data() + offset, (uint16_t)value);
    return bytes;
}

inline Bytes utf16(const std::string &ascii)
{
    Bytes bytes;
    // Each char becomes one 16-bit little-endian unit with a zero high byte, so the result is
    // proper UTF-16LE only for ASCII text; "ab" gives 61 00 62 00.
    for (char c : ascii) {
        bytes.push_back((uint8_t)c);
        bytes.push_back(0);
    }
    return bytes;
}

// Cheap Argon2id parameters for tests; the format is the same as with the system's own.
constexpr uint32_t kTestMemoryKib = 64;
constexpr uint16_t kTestIterations = 1;
constexpr uint16_t kTestLanes = 1;

// Derives a password key "local" with a fixed salt and cheap parameters.
inline bool derive_test_key(const char *passphrase, ob_kek_params *params)
{
    // The fixed salt makes the derived key the same for the same pass-phrase across runs and
    // tests.
    static const uint8_t salt[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    *params = ob_kek_params();
    // True only when ob_kek_derive returns 0; params is reset first so that a failed derive leaves
    // no stale fields.
    return ob_kek_derive(passphrase, "local", OB_CIPHER_AES, 32, OB_ARGON2ID, 19, kTestMemoryKib,
                         kTestIterations, kTestLanes, salt, sizeof salt, params)
           == 0;
}

// A temporary folder with a root-folder factory, a storage and a manager over them.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Botan providers are registered before any key derivation or encryption in the test
        // runs.
        ob_register_botan_providers();
        // mkdtemp replaces the X characters in place, so pattern holds the created folder's path
        // afterwards.
        char pattern[] = "/tmp/ob_container_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The factory is rooted at "/", and path() builds names from the absolute folder_, so
        // every path the tests pass is absolute.
        int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(root, -1);
        factory_ = plain_file_handle_create(root, 1);
        ASSERT_NE(factory_, nullptr);
        storage_ = memory_kek_storage_create();
        ASSERT_NE(storage_, nullptr);
        manager_ = ob_encrypted_file_manager_create(factory_, storage_);
        ASSERT_NE(manager_, nullptr);
        // Clears the log lines left over from earlier tests, so each test sees only what it logged
        // itself.
        LogCapture::instance().clear();
    }

    void TearDown() override
    {
        // Released in reverse order of creation: the manager goes first, before the storage and
        // factory it was built over.
        ob_encrypted_file_manager_release(manager_);
        ob_kek_storage_release(storage_);
        ob_file_handle_release(factory_);
        // The folder name comes from mkdtemp and contains no quote, so single quotes are enough to
        // protect it in the shell command.
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string path(const std::string &name) const { return folder_ + "/" + name; }

    // Adds a password-derived KEK (Argon2 extension) and returns its id.
    Bytes add_password_key(const char *passphrase = "correct horse")
    {
        ob_kek_params params;
        // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
        // value; on failure the test goes on with whatever params holds.
        EXPECT_TRUE(derive_test_key(passphrase, &params));
        EXPECT_EQ(ob_kek_storage_add(storage_, params.id, params.id_length, params.name,
                                     params.name_length, params.code, params.extension, params.key,
                                     params.key_length),
                  0);
        // The id is copied out before ob_kek_params_clear is called on params.
        Bytes id(params.id, params.id + params.id_length);
        ob_kek_params_clear(&params);
        return id;
    }

    // Adds a plain KEK without extension (files get no integrity hash) and returns its id.
    Bytes add_plain_key(uint8_t fill = 0x5A)
    {
        // The id and name are fixed, so every call adds a key under the same id, and files
        // encrypted with different fill values still name the same key.
        Bytes id = utf16("{00000000-1111-2222-3333-444444444444}");
        Bytes name = utf16("Derived_plain@2024-01-01T00:00:00Z");
        Bytes key(32, fill);
        // 0x470F is the same code that ob_container_tool names AES_256_CODE.
        EXPECT_EQ(ob_kek_storage_add(storage_, id.data(), id.size(), name.data(), name.size(),
                                     0x470F, nullptr, key.data(), key.size()),
                  0);
        return id;
    }

    int encrypt(const std::string &source, const std::string &destination, const Bytes &id,
                int overwrite = 1, ob_progress_callback progress = nullptr, void *user = nullptr,
                int mode = OB_MODE_XTS)
    {
        // errno is reset so that a test checking errno after a failing call sees the value that
        // call set, not a stale one.
        errno = 0;
        return ob_encrypted_file_manager_encrypt(manager_, source.c_str(), destination.c_str(),
                                                 overwrite, id.data(), id.size(), mode, progress, user);
    }

    int decrypt(const std::string &source, const std::string &destination, int overwrite = 1,
                ob_progress_callback progress = nullptr, void *user = nullptr)
    {
        // Reset for the same reason as in encrypt.
        errno = 0;
        return ob_encrypted_file_manager_decrypt(manager_, source.c_str(), destination.c_str(),
                                                 overwrite, progress, user);
    }

    std::string folder_;
    ob_file_handle *factory_ = nullptr;
    ob_kek_storage *storage_ = nullptr;
    ob_encrypted_file_manager *manager_ = nullptr;
};

} // namespace ob_test

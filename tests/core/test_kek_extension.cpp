// The Argon2 KEK extension and its serialised form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ob_kek_extension.h"
#include "python_oracle.h"

using ob_test::hex;
using ob_test::unhex;

namespace {

// Copies a buffer's bytes into a vector so gtest can compare them and print them on failure.
std::vector<uint8_t> bytes_of(const ob_buffer &buffer)
{
    return std::vector<uint8_t>(buffer.data, buffer.data + buffer.size);
}

// A 16-byte salt. With the 16 fixed bytes of a serialised extension, this makes 32-byte blobs.
const std::vector<uint8_t> kSalt = unhex("000102030405060708090a0b0c0d0e0f");

TEST(KekExtension, StandardExtensionSerialisesToTheFixedBlob)
{
    // The arguments are: key length, Argon2 type, version, memory in KiB, iterations, parallelism
    // and salt.
    ob_kek_extension *extension = ob_argon2_extension_create(
        32, OB_ARGON2ID, OB_ARGON2_VERSION, 262144, 5, 1, { kSalt.data(), kSalt.size() });
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->type, OB_KEK_EXTENSION_ARGON2);
    ob_buffer blob;
    ASSERT_EQ(ob_kek_extension_serialize(extension, &blob), 0);
    // type, key length 32, Argon2id, version 19, 262144 KiB, 5 passes, 1 lane, salt.
    EXPECT_EQ(hex(bytes_of(blob)), "00000000"
                                   "2000"
                                   "02"
                                   "13"
                                   "00000400"
                                   "0500"
                                   "0100"
                                   "000102030405060708090a0b0c0d0e0f");
    ob_kek_extension *back = ob_kek_extension_deserialize({ blob.data, blob.size });
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, 0u);
    EXPECT_EQ(back->key_length, 32);
    EXPECT_EQ(back->argon2_type, OB_ARGON2ID);
    EXPECT_EQ(back->version, 19);
    EXPECT_EQ(back->memory_kib, 262144u);
    EXPECT_EQ(back->iterations, 5);
    EXPECT_EQ(back->parallelism, 1);
    EXPECT_EQ(std::vector<uint8_t>(back->salt, back->salt + back->salt_length), kSalt);
    free(blob.data);
    ob_kek_extension_free(back);
    ob_kek_extension_free(extension);
}

TEST(KekExtension, FieldsAreLittleEndianWithoutValidation)
{
    // Every field at full width, with values no key uses: nothing is checked here.
    std::vector<uint8_t> blob = unhex("00000000"
                                      "3412"
                                      "07"
                                      "10"
                                      "78563412"
                                      "cdab"
                                      "0180"
                                      "ff");
    // "3412" reads as 0x1234. Argon2 type 7, version 16 and a 1-byte salt are all accepted here.
    ob_kek_extension *extension = ob_kek_extension_deserialize({ blob.data(), blob.size() });
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->key_length, 0x1234);
    EXPECT_EQ(extension->argon2_type, 7);
    EXPECT_EQ(extension->version, 16);
    EXPECT_EQ(extension->memory_kib, 0x12345678u);
    EXPECT_EQ(extension->iterations, 0xABCD);
    EXPECT_EQ(extension->parallelism, 0x8001);
    ASSERT_EQ(extension->salt_length, 1u);
    EXPECT_EQ(extension->salt[0], 0xFF);
    ob_buffer again;
    ASSERT_EQ(ob_kek_extension_serialize(extension, &again), 0);
    // Serialising reproduces the input exactly, so for any field values serialisation is the
    // inverse of deserialisation.
    EXPECT_EQ(bytes_of(again), blob);
    free(again.data);
    ob_kek_extension_free(extension);
}

TEST(KekExtension, DeserialiseBoundaries)
{
    // Exactly the 4-byte type and the 12 fixed bytes, with no salt. The salt is whatever follows
    // the fixed part.
    std::vector<uint8_t> empty_salt = unhex("00000000200002130000040005000100");
    ob_kek_extension *extension = ob_kek_extension_deserialize({ empty_salt.data(), 16 });
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->salt_length, 0u);
    ob_buffer blob;
    ASSERT_EQ(ob_kek_extension_serialize(extension, &blob), 0);
    EXPECT_EQ(bytes_of(blob), empty_salt);
    free(blob.data);
    ob_kek_extension_free(extension);

    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t length;
    } refused[] = {
        { "15 bytes", empty_salt, 15 },
        { "no bytes", empty_salt, 0 },
        { "type 1", unhex("01000000200002130000040005000100"), 16 },
        { "type 256", unhex("00010000200002130000040005000100"), 16 },
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(ob_kek_extension_deserialize({ c.bytes.data(), c.length }), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    // A null data pointer is refused even when the size claims 32 bytes.
    EXPECT_EQ(ob_kek_extension_deserialize({ nullptr, 32 }), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The extension's own form needs its 12-byte fixed part.
    errno = 0;
    // ob_argon2_extension_parse reads the bytes after the 4-byte type, so starting 4 bytes in with
    // 11 bytes falls one short of the 12 it needs.
    EXPECT_EQ(ob_argon2_extension_parse({ empty_salt.data() + 4, 11 }), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(KekExtension, LongSaltIsKeptWhole)
{
    std::vector<uint8_t> salt(1000);
    // The byte values are i * 7 truncated to 8 bits, so a salt that was shifted or cut short would
    // not compare equal.
    for (size_t i = 0; i < salt.size(); i++)
        salt[i] = (uint8_t)(i * 7);
    ob_kek_extension *extension =
        ob_argon2_extension_create(32, OB_ARGON2ID, 19, 64, 2, 1, { salt.data(), salt.size() });
    ASSERT_NE(extension, nullptr);
    ob_buffer blob;
    ASSERT_EQ(ob_kek_extension_serialize(extension, &blob), 0);
    // The blob is 16 fixed bytes plus 1000 salt bytes, with no separate salt length field.
    EXPECT_EQ(blob.size, 1016u);
    ob_kek_extension *back = ob_kek_extension_deserialize({ blob.data, blob.size });
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back->salt, back->salt + back->salt_length), salt);
    free(blob.data);
    ob_kek_extension_free(back);
    ob_kek_extension_free(extension);
}

TEST(KekExtension, CopyIsIndependent)
{
    ob_kek_extension *original =
        ob_argon2_extension_create(32, OB_ARGON2ID, 19, 262144, 5, 1, { kSalt.data(), kSalt.size() });
    ASSERT_NE(original, nullptr);
    ob_kek_extension *copy = ob_kek_extension_copy(original);
    ASSERT_NE(copy, nullptr);
    // The copy owns its own salt buffer, which is why it can outlive the freed original.
    EXPECT_NE(copy->salt, original->salt);
    ob_kek_extension_free(original); // wipes and frees the original's salt only
    EXPECT_EQ(std::vector<uint8_t>(copy->salt, copy->salt + copy->salt_length), kSalt);
    EXPECT_EQ(copy->memory_kib, 262144u);
    EXPECT_EQ(copy->iterations, 5);
    ob_buffer blob;
    ASSERT_EQ(ob_kek_extension_serialize(copy, &blob), 0);
    // 16 fixed bytes plus the 16-byte kSalt.
    EXPECT_EQ(blob.size, 32u);
    free(blob.data);
    ob_kek_extension_free(copy);

    EXPECT_EQ(ob_kek_extension_copy(nullptr), nullptr);
    ob_kek_extension_free(nullptr);
    // The buffer is preset so the failed serialize has to reset data to nullptr.
    ob_buffer none{ reinterpret_cast<uint8_t *>(1), 1 };
    errno = 0;
    EXPECT_EQ(ob_kek_extension_serialize(nullptr, &none), 1);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace

// The in-memory KEK and the DEK against the real Botan providers, with known answers from
// Python's cryptography package (AES, RFC 3394 key wrap, AES-XTS, AES-CBC).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ob_botan.h"
#include "ob_dek.h"
#include "ob_kek.h"
#include "ob_kek_extension.h"
#include "ob_memory_kek.h"
#include "python_oracle.h"

using ob_test::hex;
using ob_test::LogCapture;
using ob_test::python;
using ob_test::unhex;

namespace {

// Python oracle. It encrypts one 16-byte block, made of the byte given in hex as the second
// argument, under the hex key given first, with AES-ECB. It prints the 16-byte result as 32 hex
// digits.
const char *const kAesScript = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1])
block = bytes([int(sys.argv[2], 16)]) * 16
e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
print((e.update(block) + e.finalize()).hex())
)";

// Python oracle: prints the RFC 3394 wrap of the second hex argument under the first, which is
// always 8 bytes longer than the data it wraps.
const char *const kWrapScript = R"(
import sys
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
print(aes_key_wrap(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])).hex())
)";

// Python oracle: the first argument picks XTS, and anything else picks CBC. The next three are the
// hex key, the tweak or IV, and the data. The output is the whole ciphertext with no padding, so a
// 512-byte sector comes back 512 bytes long.
const char *const kSectorScript = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, iv, data = (bytes.fromhex(a) for a in sys.argv[2:5])
mode = modes.XTS(iv) if sys.argv[1] == 'xts' else modes.CBC(iv)
e = Cipher(algorithms.AES(key), mode).encryptor()
print((e.update(data) + e.finalize()).hex())
)";

// Fills size bytes with start + i*step, wrapping modulo 256. For example, pattern(4, 0xFE) gives
// FE FF 00 01 and pattern(3, 0x10, 3) gives 10 13 16, so keys and data differ by their start and
// step.
std::vector<uint8_t> pattern(size_t size, uint8_t start, uint8_t step = 1)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (uint8_t)(start + i * step);
    return bytes;
}

// The identifier of a derived key: 38 UTF-16LE units.
std::vector<uint8_t> utf16(const std::string &ascii)
{
    std::vector<uint8_t> bytes;
    // Each char is followed by a zero high byte, so "AB" becomes 41 00 42 00; this is exact only
    // for ASCII input.
    for (char c : ascii) {
        bytes.push_back((uint8_t)c);
        bytes.push_back(0);
    }
    return bytes;
}

// The 16-byte XTS tweak of a sector: its number, little-endian.
std::vector<uint8_t> sector_tweak(uint64_t sector)
{
    // Bytes 8 to 15 stay zero. For sector 0x0102030405 the tweak is 05 04 03 02 01 followed by
    // eleven zero bytes.
    std::vector<uint8_t> tweak(16, 0);
    for (int i = 0; i < 8; i++)
        tweak[i] = (uint8_t)(sector >> (8 * i));
    return tweak;
}

// Fixture for every test below; it supplies one fixed id and name, so the KEKs made through make
// differ only in code, key and extension.
class KekTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before each test, so every DEK and KEK call below goes through the registered Botan
        // providers.
        ob_register_botan_providers();
        // Clearing the capture makes each contains() check see only messages logged by the current
        // test.
        LogCapture::instance().clear();
    }

    ob_kek *make(uint16_t code, const std::vector<uint8_t> &key,
                 const ob_kek_extension *extension = nullptr)
    {
        // Returns null on rejected input, which is why every caller asserts non-null before using
        // the KEK.
        return memory_kek_create(id_.data(), id_.size(), name_.data(), name_.size(), code,
                                 extension, key.data(), key.size());
    }

    // 38 ASCII characters give a 76-byte id, the length most rows of the creation table use.
    const std::vector<uint8_t> id_ = utf16("{0123ABCD-0000-1111-2222-333344445555}");
    // 33 ASCII characters give a 66-byte name, which is the "name size 66" expected in the
    // key-size error below.
    const std::vector<uint8_t> name_ = utf16("Derived_test@2024-01-02T03:04:05Z");
};

TEST_F(KekTest, CreationChecksCodeKeySizeAndIdLength)
{
    // Each row feeds one memory_kek_create call. Rows with cipher 0 must return null, set errno to
    // EINVAL and log message. Other rows must report that cipher, the key length as key size, and
    // the id bytes unchanged. The code 0x4710 appears as 18192 because the message prints it in
    // decimal.
    struct Case {
        uint16_t code;
        size_t key_length;
        size_t id_length;
        int cipher; // 0: creation fails
        const char *message;
    } cases[] = {
        { 0x470F, 32, 76, OB_CIPHER_AES, nullptr },
        { 0x0F0F, 32, 76, OB_CIPHER_AES, nullptr }, // only the low byte counts
        { 0x470E, 16, 76, OB_CIPHER_AES, nullptr },
        { 0x4718, 24, 76, OB_CIPHER_AES, nullptr },
        { 0x4702, 8, 76, OB_CIPHER_DES, nullptr },
        { 0x4703, 16, 76, OB_CIPHER_IDEA, nullptr },
        { 0x4709, 16, 76, OB_CIPHER_DES_EDE, nullptr },
        { 0x470A, 24, 76, OB_CIPHER_DES_EDE, nullptr },
        { 0x470F, 32, 256, OB_CIPHER_AES, nullptr },
        { 0x470F, 32, 0, OB_CIPHER_AES, nullptr },
        { 0x470F, 16, 76, 0, "could not create KEK: incompatible key size (16)" },
        { 0x470E, 32, 76, 0, "could not create KEK: incompatible key size (32)" },
        { 0x4710, 32, 76, 0, "could not create KEK: unknown cipher (18192)" },
        // The id length is checked before the code.
        { 0x4710, 32, 257, 0, "could not create KEK: guid too long (257)" },
    };
    // One 257-byte id buffer serves every row; each row takes its first id_length bytes, from 0 up
    // to the over-long 257.
    std::vector<uint8_t> id(257, 0x41);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " key " << std::dec
                                        << c.key_length << " id " << c.id_length);
        // Cleared per row so that a message logged by an earlier row cannot satisfy this row's
        // check.
        LogCapture::instance().clear();
        std::vector<uint8_t> key = pattern(c.key_length, 1);
        // Reset so that an EINVAL seen below can only come from this call.
        errno = 0;
        ob_kek *kek = memory_kek_create(id.data(), c.id_length, name_.data(), name_.size(), c.code,
                                        nullptr, key.data(), key.size());
        if (c.cipher == 0) {
            EXPECT_EQ(kek, nullptr);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_TRUE(LogCapture::instance().contains("KeyEncryptionKey", OB_LOG_ERROR, c.message));
            // A rejected row logs twice: the reason from the generic KEK layer, then the in-memory
            // wrapper's own failure.
            EXPECT_TRUE(LogCapture::instance().contains("MemoryKEK", OB_LOG_ERROR,
                                                        "ob_kek_initialize failed"));
            continue;
        }
        ASSERT_NE(kek, nullptr);
        EXPECT_EQ(ob_kek_get_cipher(kek), c.cipher);
        EXPECT_EQ(ob_kek_key_size(kek), c.key_length);
        ob_const_buffer got;
        ob_kek_get_id(kek, &got);
        EXPECT_EQ(got.size, c.id_length);
        EXPECT_EQ(std::vector<uint8_t>(got.data, got.data + got.size),
                  std::vector<uint8_t>(id.begin(), id.begin() + (long)c.id_length));
        // A KEK made without an extension reports no extension and no Argon2 extension.
        EXPECT_EQ(ob_kek_get_extension(kek), nullptr);
        EXPECT_EQ(ob_kek_has_argon2_extension(kek), 0);
        ob_kek_release(kek);
    }
}

TEST_F(KekTest, InMemoryLimitsOnKeyAndName)
{
    // A 65-byte key is rejected. The first 32 of these same bytes serve as an accepted key in the
    // later calls.
    std::vector<uint8_t> key(65, 1);
    std::vector<uint8_t> name(257, 'n');
    errno = 0;
    EXPECT_EQ(memory_kek_create(id_.data(), id_.size(), name_.data(), name_.size(), 0x470F,
                                nullptr, key.data(), key.size()),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(LogCapture::instance().contains(
        "MemoryKEK", OB_LOG_ERROR, "invalid parameters (data size 65 -- name size 66)"));
    errno = 0;
    // In this call only the 257-byte name is at fault, since the key length passed is 32.
    EXPECT_EQ(memory_kek_create(id_.data(), id_.size(), name.data(), name.size(), 0x470F, nullptr,
                                key.data(), 32),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(LogCapture::instance().contains(
        "MemoryKEK", OB_LOG_ERROR, "invalid parameters (data size 32 -- name size 257)"));

    // A 256-byte name is the largest accepted, and copy_name returns it unchanged.
    std::vector<uint8_t> longest(256);
    // The bytes 0 through 255 include zero, so a name copy that stopped at the first zero byte
    // would fail the comparison below.
    for (size_t i = 0; i < longest.size(); i++)
        longest[i] = (uint8_t)i;
    ob_kek *kek = memory_kek_create(id_.data(), id_.size(), longest.data(), longest.size(), 0x470F,
                                    nullptr, key.data(), 32);
    ASSERT_NE(kek, nullptr);
    ob_buffer copy;
    // copy_name returns 0 on success and fills a buffer that the caller frees with free().
    ASSERT_EQ(ob_kek_copy_name(kek, &copy), 0);
    EXPECT_EQ(std::vector<uint8_t>(copy.data, copy.data + copy.size), longest);
    free(copy.data);
    ob_kek_release(kek);
}

TEST_F(KekTest, FieldsOfTheInMemoryKek)
{
    std::vector<uint8_t> key = pattern(32, 0x10);
    std::vector<uint8_t> salt = pattern(16, 0xA0);
    // The extension carries the 16-byte salt; its memory_kib field later reads back as the 262144
    // given here.
    ob_kek_extension *extension =
        ob_argon2_extension_create(32, OB_ARGON2ID, 19, 262144, 5, 1, { salt.data(), salt.size() });
    ASSERT_NE(extension, nullptr);
    ob_kek *kek = make(0x470F, key, extension);
    ob_kek_extension_free(extension); // the KEK keeps its own copy
    ASSERT_NE(kek, nullptr);
    // Reads the in-memory KEK's fields directly, which relies on memory_kek_create returning a
    // pointer to an ob_memory_kek.
    auto *memory = reinterpret_cast<ob_memory_kek *>(kek);
    EXPECT_EQ(std::vector<uint8_t>(memory->key, memory->key + memory->key_length), key);
    EXPECT_EQ(std::vector<uint8_t>(memory->name, memory->name + memory->name_length), name_);
    EXPECT_EQ(memory->base.code, 0x470F);
    // A link whose next and prev both point at itself is not yet in any list.
    EXPECT_EQ(memory->link.next, &memory->link);
    EXPECT_EQ(memory->link.prev, &memory->link);
    EXPECT_EQ(ob_kek_has_argon2_extension(kek), 1);
    const ob_kek_extension *own = ob_kek_get_extension(kek);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->memory_kib, 262144u);
    EXPECT_EQ(std::vector<uint8_t>(own->salt, own->salt + own->salt_length), salt);
    // Addref raises the count by one, so the next release leaves the KEK alive and only the second
    // release frees it. Releasing null must do nothing.
    ob_kek_addref(kek);
    ob_kek_release(kek);
    EXPECT_EQ(ob_kek_key_size(kek), 32u); // still alive after addref + release
    ob_kek_release(kek);
    ob_kek_release(nullptr);
}

TEST_F(KekTest, ChecksumsEqualAesOfFixedBlocks)
{
    // One round per AES key size. Each size uses the code the creation table pairs with it: 16
    // with 0x470E, 24 with 0x4718 and 32 with 0x470F.
    for (size_t key_length : { 16u, 24u, 32u }) {
        SCOPED_TRACE(key_length);
        uint16_t code = key_length == 16 ? 0x470E : key_length == 24 ? 0x4718 : 0x470F;
        // For example, pattern(16, 0x3C, 7) starts 3C 43 4A 51.
        std::vector<uint8_t> key = pattern(key_length, 0x3C, 7);
        ob_kek *kek = make(code, key);
        ASSERT_NE(kek, nullptr);
        ob_const_buffer cbc, xts;
        ASSERT_EQ(ob_kek_get_checksum(kek, OB_MODE_CBC, &cbc), 0);
        ASSERT_EQ(ob_kek_get_checksum(kek, OB_MODE_XTS, &xts), 0);
        ASSERT_EQ(cbc.size, 8u);
        ASSERT_EQ(xts.size, 8u);
        // The CBC checksum must be the first 8 bytes of AES over sixteen zero bytes. The XTS
        // checksum must be the first 8 bytes of AES over sixteen 0xFF bytes. 8 bytes are 16 hex
        // digits, hence substr(0, 16).
        std::string zero_block = python(kAesScript, { hex(key), "00" });
        std::string ff_block = python(kAesScript, { hex(key), "ff" });
        EXPECT_EQ(hex(cbc.data, cbc.size), zero_block.substr(0, 16));
        EXPECT_EQ(hex(xts.data, xts.size), ff_block.substr(0, 16));
        // The two modes encrypt different blocks, so their checksums cannot coincide by
        // construction.
        EXPECT_NE(hex(cbc.data, 8), hex(xts.data, 8));

        // Cached: the second call returns the same bytes at the same place.
        ob_const_buffer again;
        ASSERT_EQ(ob_kek_get_checksum(kek, OB_MODE_CBC, &again), 0);
        // The same pointer comes back, so the checksum bytes live inside the KEK and the caller
        // never frees them.
        EXPECT_EQ(again.data, cbc.data);
        ob_kek_release(kek);
    }
}

TEST_F(KekTest, ChecksumOnlyForAesInCbcOrXts)
{
    // A DES KEK with an 8-byte key has no checksum; the call returns 1 and sets EINVAL.
    ob_kek *des = make(0x4702, pattern(8, 1));
    ASSERT_NE(des, nullptr);
    ob_const_buffer out{ nullptr, 0 };
    errno = 0;
    EXPECT_EQ(ob_kek_get_checksum(des, OB_MODE_CBC, &out), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(LogCapture::instance().contains("KeyEncryptionKey", OB_LOG_ERROR,
                                                "unsupported algorithm or mode (2 -- 1)"));
    ob_kek_release(des);

    ob_kek *aes = make(0x470F, pattern(32, 1));
    ASSERT_NE(aes, nullptr);
    // AES with a mode that is neither CBC nor XTS fails the same way.
    EXPECT_EQ(ob_kek_get_checksum(aes, OB_MODE_NONE, &out), 1);
    EXPECT_TRUE(LogCapture::instance().contains("KeyEncryptionKey", OB_LOG_ERROR,
                                                "unsupported algorithm or mode (1 -- 3)"));
    ob_kek_release(aes);
}

TEST_F(KekTest, WrapEqualsRfc3394AndUnwrapRestores)
{
    std::vector<uint8_t> key = pattern(32, 0x80, 3);
    ob_kek *kek = make(0x470F, key);
    ASSERT_NE(kek, nullptr);
    for (int mode : { OB_MODE_XTS, OB_MODE_CBC }) {
        SCOPED_TRACE(mode);
        // XTS DEKs are 64 bytes and CBC DEKs 32, the same sizes generate_dek produces below.
        std::vector<uint8_t> dek = pattern(mode == OB_MODE_XTS ? 64 : 32, 0x11, 5);
        ob_wrapped_dek wrapped;
        ASSERT_EQ(ob_kek_wrap_dek(kek, mode, { dek.data(), dek.size() }, &wrapped), 0);
        EXPECT_EQ(wrapped.plain_length, dek.size());
        // RFC 3394 adds one 8-byte block, so 64 plain bytes wrap to 72 and 32 to 40.
        EXPECT_EQ(wrapped.wrapped_length, dek.size() + 8);
        EXPECT_EQ(wrapped.cipher, OB_CIPHER_AES);
        ASSERT_NE(wrapped.dek, nullptr);
        EXPECT_EQ(ob_dek_get_mode(wrapped.dek), mode);
        EXPECT_EQ(hex(wrapped.wrapped, wrapped.wrapped_length),
                  python(kWrapScript, { hex(key), hex(dek) }));

        ob_buffer plain;
        ob_dek *unwrapped =
            ob_kek_unwrap_dek(kek, mode, { wrapped.wrapped, wrapped.wrapped_length }, &plain);
        ASSERT_NE(unwrapped, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(plain.data, plain.data + plain.size), dek);
        free(plain.data);
        ob_dek_destroy(unwrapped);
        ob_dek_destroy(wrapped.dek);
        free(wrapped.wrapped);
    }
    ob_kek_release(kek);
}

TEST_F(KekTest, GenerateDekSizesAndIndependentWrap)
{
    std::vector<uint8_t> key = pattern(32, 0x42, 11);
    ob_kek *kek = make(0x470F, key);
    ASSERT_NE(kek, nullptr);
    struct {
        int mode;
        size_t plain;
        size_t wrapped;
    } cases[] = { { OB_MODE_XTS, 64, 72 }, { OB_MODE_CBC, 32, 40 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ob_wrapped_dek generated;
        // The generated DEK is random, so the oracle is fed the plain bytes recovered by unwrap
        // instead of a fixed answer.
        ASSERT_EQ(ob_kek_generate_dek(kek, c.mode, &generated), 0);
        EXPECT_EQ(generated.plain_length, c.plain);
        EXPECT_EQ(generated.wrapped_length, c.wrapped);
        ob_buffer plain;
        ob_dek *dek = ob_kek_unwrap_dek(kek, c.mode,
                                        { generated.wrapped, generated.wrapped_length }, &plain);
        ASSERT_NE(dek, nullptr);
        ASSERT_EQ(plain.size, c.plain);
        // The wrapped bytes are the RFC 3394 wrap of the DEK under the KEK.
        EXPECT_EQ(hex(generated.wrapped, generated.wrapped_length),
                  python(kWrapScript, { hex(key), hex(plain.data, plain.size) }));
        // The DEK made at generation and the unwrapped one encrypt alike.
        std::vector<uint8_t> a(512, 0x5A), b(512, 0x5A);
        // Both DEKs get the same tweak, which a CBC DEK takes as its IV. Equal ciphertexts show
        // that generated.dek holds the same key as the wrapped bytes.
        std::vector<uint8_t> tweak = sector_tweak(3);
        EXPECT_EQ(ob_dek_encrypt(generated.dek, a.data(), a.size(), tweak.data(), 16), 512);
        EXPECT_EQ(ob_dek_encrypt(dek, b.data(), b.size(), tweak.data(), 16), 512);
        EXPECT_EQ(a, b);
        free(plain.data);
        ob_dek_destroy(dek);
        ob_dek_destroy(generated.dek);
        free(generated.wrapped);
    }
    // Two generated DEKs differ.
    ob_wrapped_dek first, second;
    ASSERT_EQ(ob_kek_generate_dek(kek, OB_MODE_XTS, &first), 0);
    ASSERT_EQ(ob_kek_generate_dek(kek, OB_MODE_XTS, &second), 0);
    // Equal wrapped bytes would mean the generator produced the same key twice under this KEK.
    EXPECT_NE(hex(first.wrapped, 72), hex(second.wrapped, 72));
    for (ob_wrapped_dek *w : { &first, &second }) {
        ob_dek_destroy(w->dek);
        free(w->wrapped);
    }
    ob_kek_release(kek);
}

TEST_F(KekTest, UnwrapWithWrongKekFails)
{
    ob_kek *right = make(0x470F, pattern(32, 1));
    ob_kek *wrong = make(0x470F, pattern(32, 2));
    ASSERT_NE(right, nullptr);
    ASSERT_NE(wrong, nullptr);
    ob_wrapped_dek generated;
    ASSERT_EQ(ob_kek_generate_dek(right, OB_MODE_XTS, &generated), 0);
    LogCapture::instance().clear();
    // Seeded with a non-null value so the test can see unwrap reset data and size to null and 0 on
    // failure.
    ob_buffer plain{ reinterpret_cast<uint8_t *>(1), 1 };
    errno = 0;
    // RFC 3394 unwrap checks an integrity value, so the wrong KEK is detected instead of yielding
    // other bytes.
    EXPECT_EQ(ob_kek_unwrap_dek(wrong, OB_MODE_XTS, { generated.wrapped, generated.wrapped_length },
                                &plain),
              nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(plain.data, nullptr);
    EXPECT_EQ(plain.size, 0u);
    EXPECT_TRUE(LogCapture::instance().contains("MemoryKEK", OB_LOG_ERROR,
                                                "ob_key_wrapper_unwrap failed"));
    // A truncated wrapped key fails the same way, without the plain out.
    errno = 0;
    // 20 bytes is not a whole number of 8-byte blocks. A null plain output is accepted here.
    EXPECT_EQ(ob_kek_unwrap_dek(right, OB_MODE_XTS, { generated.wrapped, 20 }, nullptr), nullptr);
    EXPECT_NE(errno, 0);
    ob_dek_destroy(generated.dek);
    free(generated.wrapped);
    ob_kek_release(right);
    ob_kek_release(wrong);
}

TEST_F(KekTest, WrapRefusesDekOfWrongLength)
{
    ob_kek *kek = make(0x470F, pattern(32, 1));
    ASSERT_NE(kek, nullptr);
    std::vector<uint8_t> dek = pattern(20, 1); // RFC 3394 needs a multiple of 8 bytes
    ob_wrapped_dek out;
    errno = 0;
    // out is not initialized before the call, so the null checks below show that the failure path
    // sets both fields.
    EXPECT_EQ(ob_kek_wrap_dek(kek, OB_MODE_XTS, { dek.data(), dek.size() }, &out), 1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(out.wrapped, nullptr);
    EXPECT_EQ(out.dek, nullptr);
    EXPECT_TRUE(LogCapture::instance().contains("MemoryKEK", OB_LOG_ERROR,
                                                "ob_key_wrapper_wrap failed"));
    ob_kek_release(kek);
}

TEST_F(KekTest, DekSectorsEqualIndependentAes)
{
    // A 64-byte key, which AES-XTS treats as two 32-byte AES keys.
    std::vector<uint8_t> xts_key = pattern(64, 0x01, 3);
    std::vector<uint8_t> sector = pattern(512, 0x00, 1);
    // Sector 0x0102030405 makes five tweak bytes nonzero, which checks the byte order of the tweak
    // beyond its low byte.
    for (uint64_t number : { 0ull, 1ull, 0x0102030405ull }) {
        SCOPED_TRACE(number);
        ob_dek *dek = ob_dek_create(OB_CIPHER_AES, OB_MODE_XTS, xts_key.data(), xts_key.size());
        ASSERT_NE(dek, nullptr);
        std::vector<uint8_t> tweak = sector_tweak(number);
        std::vector<uint8_t> buffer = sector;
        // Encryption works in place and returns the number of bytes processed, 512 here.
        ASSERT_EQ(ob_dek_encrypt(dek, buffer.data(), buffer.size(), tweak.data(), tweak.size()),
                  512);
        EXPECT_EQ(hex(buffer), python(kSectorScript, { "xts", hex(xts_key), hex(tweak), hex(sector) }));
        ASSERT_EQ(ob_dek_decrypt(dek, buffer.data(), buffer.size(), tweak.data(), tweak.size()),
                  512);
        EXPECT_EQ(buffer, sector);
        ob_dek_destroy(dek);
    }

    std::vector<uint8_t> cbc_key = pattern(32, 0x77, 13);
    // A 16-byte IV, F0 through FF, passed where XTS takes the tweak.
    std::vector<uint8_t> iv = pattern(16, 0xF0);
    ob_dek *dek = ob_dek_create(OB_CIPHER_AES, OB_MODE_CBC, cbc_key.data(), cbc_key.size());
    ASSERT_NE(dek, nullptr);
    EXPECT_EQ(ob_dek_get_mode(dek), OB_MODE_CBC);
    std::vector<uint8_t> buffer = sector;
    ASSERT_EQ(ob_dek_encrypt(dek, buffer.data(), buffer.size(), iv.data(), iv.size()), 512);
    EXPECT_EQ(hex(buffer), python(kSectorScript, { "cbc", hex(cbc_key), hex(iv), hex(sector) }));
    ASSERT_EQ(ob_dek_decrypt(dek, buffer.data(), buffer.size(), iv.data(), iv.size()), 512);
    EXPECT_EQ(buffer, sector);
    ob_dek_destroy(dek);
}

TEST_F(KekTest, DekEdgeCases)
{
    std::vector<uint8_t> key = pattern(64, 1);
    errno = 0;
    // Cipher 99 is refused, so creation fails with errno set and a DEK error logged.
    EXPECT_EQ(ob_dek_create(99, OB_MODE_XTS, key.data(), key.size()), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(LogCapture::instance().contains("DEK", OB_LOG_ERROR,
                                                "ob_symmetric_cryptor_create failed"));
    // With null input, get_mode reports 0 and destroy does nothing.
    EXPECT_EQ(ob_dek_get_mode(nullptr), 0);
    ob_dek_destroy(nullptr);
}

} // namespace

// The Botan providers through the core's forwarding functions, against known answers.
//
// Expected values come from the standards named at each test, or were computed once with
// Debian's Python 3.11 "cryptography" 38 and "argon2" (argon2-cffi 21) modules, or openssl 3.0:
//   pt = bytes((i*7+3) & 0xff for i in range(64))
//   XTS: Cipher(algorithms.AES(key), modes.XTS(tweak)).encryptor()
//   CBC: Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
//   DES / DES-EDE: algorithms.TripleDES (single DES as key*3), cross-checked with openssl enc -des-cbc
//   Argon2: argon2.low_level.hash_secret_raw(..., version=19)
#include "ob_botan.h"
#include "ob_providers.h"

#include <botan/ffi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_test_hex.h"

namespace {

// Builds count bytes counting up from first; the cast keeps only the low byte, so values wrap past
// 0xFF. For example, Range(0xC0, 32) gives C0..DF, and Range(0xF8, 10) ends 00 01.
std::vector<uint8_t> Range(int first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Gives the "pt" pattern of the expected values: byte i is (7i + 3) mod 256. For example, byte 0
// is 3, byte 1 is 10, and byte 37 is 262 & 0xFF = 6. Every known answer with plaintext uses a
// prefix of this pattern.
std::vector<uint8_t> Plain(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++) bytes[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return bytes;
}

// Lets std::unique_ptr hand the cryptor back to the core's destroy function, so each loop
// iteration frees its cryptors on exit, even when an ASSERT returns early.
struct CryptorDeleter {
    void operator()(ob_symmetric_cryptor *c) const { ob_symmetric_cryptor_destroy(c); }
};
using Cryptor = std::unique_ptr<ob_symmetric_cryptor, CryptorDeleter>;

// A refused combination yields an empty Cryptor, which is why callers ASSERT_TRUE on it before
// calling get().
Cryptor MakeCryptor(int cipher, int mode, int padding, int direction, const std::vector<uint8_t> &key)
{
    return Cryptor(ob_symmetric_cryptor_create(cipher, mode, padding, direction, key.data(), key.size()));
}

// Transforms a copy of data; returns the produced bytes, or nothing when crypt failed.
bool Crypt(ob_symmetric_cryptor *cryptor, std::vector<uint8_t> data, const std::vector<uint8_t> &iv,
           std::vector<uint8_t> *out)
{
    // The cryptor works in place on the copy's buffer, and its return value is the number of bytes
    // it produced, which may differ from data.size().
    ssize_t produced = ob_symmetric_cryptor_crypt(cryptor, data.data(), data.size(), iv.data(), iv.size());
    if (produced < 0) return false;
    // Shrinks to the produced count. PKCS7 decryption, for example, turns 32 input bytes into 20.
    data.resize(static_cast<size_t>(produced));
    *out = data;
    return true;
}

// Every test registers the Botan providers first, so each forwarding call below is served by them.
class Botan : public testing::Test {
protected:
    void SetUp() override { ob_register_botan_providers(); }
};

// ---- symmetric cryptor ----

TEST_F(Botan, AesXtsKnownAnswers)
{
    // The key length alone selects the AES size, because XTS splits the key into two halves. The
    // 37-byte case checks stealing: its first 16 bytes equal the 64-byte case's first block, and
    // its last 5 bytes (c9c6b88c1f) are the start of that case's second block.
    struct Case {
        const char *name;
        std::vector<uint8_t> key;
        size_t length;
        const char *cipher;
    } cases[] = {
        {"64-byte key selects AES-256/XTS", Range(0x00, 64), 64,
         "7164e1892b96a5a259f17cfc65c90fccc9c6b88c1fb6aa2acc373a6ad7496a8f"
         "a44f95c9e25855dd1c3be3d72aa4065deef9c8781bf18bbd3f0cc88a0dfc1b2b"},
        {"AES-256/XTS, ciphertext stealing", Range(0x00, 64), 37,
         "7164e1892b96a5a259f17cfc65c90fcc7b890bf5f085887f6e48c494c849f3adc9c6b88c1f"},
        {"32-byte key selects AES-128/XTS", Range(0x40, 32), 64,
         "8d33c8b6d79955a209a9bbce5c02e9e290b64a6f82ed0e50cc1f3e2adad40274"
         "75a599d669ff5e7d2c32a2a7cf2e70de593d4c7dc5b54ab38e7007a4d704fc7a"},
    };
    // The same 16-byte tweak, A0..AF, serves every case, so only the key and the length vary.
    const std::vector<uint8_t> tweak = Range(0xA0, 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cryptor enc = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_ENCRYPT, c.key);
        Cryptor dec = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_DECRYPT, c.key);
        ASSERT_TRUE(enc && dec);
        std::vector<uint8_t> cipher, plain;
        // Encrypts the first c.length bytes of the pattern, so each case's plaintext is a prefix
        // of the 64-byte one.
        ASSERT_TRUE(Crypt(enc.get(), Plain(c.length), tweak, &cipher));
        EXPECT_EQ(ToHex(cipher), c.cipher);
        // Decrypting with the same tweak must restore the plaintext exactly, including the stolen
        // partial block.
        ASSERT_TRUE(Crypt(dec.get(), cipher, tweak, &plain));
        EXPECT_EQ(plain, Plain(c.length));
    }
}

TEST_F(Botan, AesCbcKnownAnswersWith32ByteIv)
{
    // The 32-byte IV is cut to the cipher's 16-byte nonce: the expected values use its first half.
    struct Case {
        size_t keyLength;
        const char *cipher;
    } cases[] = {
        {16, "6a6105909e07cba2b53a50fc52319e445a16d873df8e8ecada589d7384b2a887"
             "205ac7dacb0aa161f659098661e3b6ebddbf43d9487c58746535da65f7108bbc"},
        {24, "d865b5e615e77b5449436863699d294c30493429f1a3debe822b39e3aa9971ae"
             "10a2aa2bd8c9357e00b9e5c614f79a6de1a025275032a4d95fe166c1dae185bf"},
        {32, "fe799afca55c84458dcdb0be6592e0d3b32381adb07dba92af4977e18415354f"
             "25125ac9a6c71eed256849fb6a1298c0ab7e22307161c9efec1214de8cb17b28"},
    };
    // IV bytes are C0..DF. Only C0..CF reach the cipher.
    std::vector<uint8_t> iv = Range(0xC0, 32);
    // otherTail keeps the first 16 bytes and flips bytes 16..31, so it differs from iv only where
    // the cipher is not expected to look.
    std::vector<uint8_t> otherTail = iv;
    for (size_t i = 16; i < 32; i++) otherTail[i] ^= 0xFF;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyLength);
        std::vector<uint8_t> key = Range(0x20, c.keyLength);
        Cryptor enc = MakeCryptor(OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, OB_ENCRYPT, key);
        ASSERT_TRUE(enc);
        std::vector<uint8_t> cipher, again, plain;
        ASSERT_TRUE(Crypt(enc.get(), Plain(64), iv, &cipher));
        EXPECT_EQ(ToHex(cipher), c.cipher);
        // Bytes past the nonce length change nothing; every crypt restarts with its IV.
        ASSERT_TRUE(Crypt(enc.get(), Plain(64), otherTail, &again));
        EXPECT_EQ(again, cipher);
        // A plain 16-byte IV, the same first half, must give the same ciphertext as the 32-byte
        // one.
        ASSERT_TRUE(Crypt(enc.get(), Plain(64), std::vector<uint8_t>(iv.begin(), iv.begin() + 16), &again));
        EXPECT_EQ(again, cipher);

        // Any non-zero direction decrypts (24-byte key: AES-192/CBC/NoPadding in decryption).
        Cryptor dec = MakeCryptor(OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, 7, key);
        ASSERT_TRUE(dec);
        // Decrypts with the full 32-byte IV, so the decrypting side cuts the IV the same way.
        ASSERT_TRUE(Crypt(dec.get(), cipher, iv, &plain));
        EXPECT_EQ(plain, Plain(64));
    }
}

TEST_F(Botan, OtherCipherNames)
{
    // 16 bytes of pt, IV C0..C7; DES key 133457799BBCDFF1; DES-EDE keys 30..47 and 50..5F.
    struct Case {
        const char *name;
        int cipher;
        std::vector<uint8_t> key;
        const char *expected;
    } cases[] = {
        {"DES/CBC", OB_CIPHER_DES, FromHex("133457799BBCDFF1"), "5599338d0b72bf03d7620bc8a0f2f5cd"},
        {"DES-EDE/CBC, three keys", OB_CIPHER_DES_EDE, Range(0x30, 24), "13478078438cee1f46493b1b0a533a1b"},
        {"DES-EDE/CBC, two keys", OB_CIPHER_DES_EDE, Range(0x50, 16), "28c0047c59eff91bfe43d9234393fa85"},
    };
    // DES blocks are 8 bytes, so the IV is 8 bytes, C0..C7. Sixteen bytes of plaintext make two
    // CBC blocks.
    const std::vector<uint8_t> iv = Range(0xC0, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same mode and padding are used for each cipher; only the cipher id and the key
        // length change. A 16-byte DES-EDE key is the two-key form.
        Cryptor enc = MakeCryptor(c.cipher, OB_MODE_CBC, OB_PADDING_NONE, OB_ENCRYPT, c.key);
        ASSERT_TRUE(enc);
        std::vector<uint8_t> out;
        ASSERT_TRUE(Crypt(enc.get(), Plain(16), iv, &out));
        EXPECT_EQ(ToHex(out), c.expected);
    }
    // IDEA has no second implementation here; it must at least round-trip under its name.
    std::vector<uint8_t> key = Range(0x50, 16);
    Cryptor enc = MakeCryptor(OB_CIPHER_IDEA, OB_MODE_CBC, OB_PADDING_NONE, OB_ENCRYPT, key);
    Cryptor dec = MakeCryptor(OB_CIPHER_IDEA, OB_MODE_CBC, OB_PADDING_NONE, OB_DECRYPT, key);
    ASSERT_TRUE(enc && dec);
    std::vector<uint8_t> cipher, plain;
    ASSERT_TRUE(Crypt(enc.get(), Plain(16), iv, &cipher));
    // Only rules out an unchanged buffer; the round trip below is the real check.
    EXPECT_NE(cipher, Plain(16));
    ASSERT_TRUE(Crypt(dec.get(), cipher, iv, &plain));
    EXPECT_EQ(plain, Plain(16));
}

TEST_F(Botan, Pkcs7DecryptionReportsTheUnpaddedLength)
{
    // "twenty bytes message" padded with PKCS7 and encrypted with AES-256-CBC, key 20..3F, IV C0..CF.
    Cryptor dec = MakeCryptor(OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_PKCS7, OB_DECRYPT, Range(0x20, 32));
    ASSERT_TRUE(dec);
    std::vector<uint8_t> plain;
    // 32 ciphertext bytes hold the 20-byte message plus 12 bytes of PKCS7 padding. The cryptor
    // must report 20, which Crypt uses to cut the buffer.
    ASSERT_TRUE(Crypt(dec.get(), FromHex("4aabdd87fd6f5e24a04e78142d83439447ca306809b8e25e46c1b5f4400cbc68"),
                      Range(0xC0, 16), &plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "twenty bytes message");
}

TEST_F(Botan, XtsWith48ByteKeyIsAes192)
{
    // A 48-byte key is two 24-byte halves. This test only round-trips; the next test compares the
    // bytes against Botan's own XTS.
    std::vector<uint8_t> key = Range(0x10, 48);
    Cryptor enc = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_ENCRYPT, key);
    Cryptor dec = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_DECRYPT, key);
    ASSERT_TRUE(enc && dec);
    std::vector<uint8_t> cipher, plain;
    // 512 bytes is exactly 32 AES blocks, so no stealing is involved here.
    ASSERT_TRUE(Crypt(enc.get(), Plain(512), Range(0, 16), &cipher));
    ASSERT_TRUE(Crypt(dec.get(), cipher, Range(0, 16), &plain));
    EXPECT_EQ(plain, Plain(512));
}

// The cryptor's XTS over whole blocks gives the bytes of Botan's own XTS mode for every key size,
// for lengths on both sides of its batches of tweaks, for tweaks whose doubling carries out of
// the top bit, and for the ciphertext stealing it leaves to Botan.
TEST_F(Botan, XtsMatchesBotansXtsModeAcrossLengthsAndTweaks)
{
    // Most lengths are whole blocks. 527 (32 blocks + 15) and 1041 (65 blocks + 1) force
    // ciphertext stealing.
    const size_t lengths[] = {16, 32, 512, 1008, 1024, 1040, 4112, 130048, 527, 1041};
    // The tweak is read little-endian, so its top bit is bit 7 of byte 15. That byte is 0x0F in
    // the first tweak (no carry), and 0xFF and 0x8F in the other two (carry).
    const std::vector<uint8_t> tweaks[] = {Range(0, 16), std::vector<uint8_t>(16, 0xFF),
                                           Range(0x80, 16)};
    for (size_t keyLength : {32, 48, 64}) {
        const std::vector<uint8_t> key = Range(0x21, keyLength);
        // Key lengths 32, 48 and 64 split into two AES-128, AES-192 or AES-256 keys, which picks
        // Botan's mode name.
        const char *name = keyLength == 32 ? "AES-128/XTS/NoPadding"
                           : keyLength == 48 ? "AES-192/XTS/NoPadding"
                                             : "AES-256/XTS/NoPadding";
        Cryptor enc = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_ENCRYPT, key);
        Cryptor dec = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_DECRYPT, key);
        ASSERT_TRUE(enc && dec);
        // One reference cipher is keyed per key size and restarted for every tweak and length.
        botan_cipher_t reference = nullptr;
        ASSERT_EQ(botan_cipher_init(&reference, name, BOTAN_CIPHER_INIT_FLAG_ENCRYPT), 0);
        ASSERT_EQ(botan_cipher_set_key(reference, key.data(), key.size()), 0);
        for (const std::vector<uint8_t> &tweak : tweaks) {
            for (size_t length : lengths) {
                SCOPED_TRACE(std::to_string(keyLength) + "-byte key, " + std::to_string(length)
                             + " bytes, tweak " + ToHex(tweak));
                const std::vector<uint8_t> plain = Plain(length);
                std::vector<uint8_t> expected(length);
                size_t written = 0, consumed = 0;
                // The tweak is passed as Botan's nonce. Starting again resets the reference before
                // each message.
                ASSERT_EQ(botan_cipher_start(reference, tweak.data(), tweak.size()), 0);
                // A single final update encrypts the whole message at once. XTS does not expand
                // data, so written must equal length.
                ASSERT_EQ(botan_cipher_update(reference, BOTAN_CIPHER_UPDATE_FLAG_FINAL, expected.data(),
                                              length, &written, plain.data(), length, &consumed),
                          0);
                ASSERT_EQ(written, length);
                std::vector<uint8_t> cipher, back;
                ASSERT_TRUE(Crypt(enc.get(), plain, tweak, &cipher));
                // A plain boolean check, so a mismatch does not print vectors of up to 130048
                // bytes.
                EXPECT_TRUE(cipher == expected);
                ASSERT_TRUE(Crypt(dec.get(), cipher, tweak, &back));
                EXPECT_TRUE(back == plain);
            }
        }
        botan_cipher_destroy(reference);
    }
}

TEST_F(Botan, CreateRefusesCombinationsWithoutName)
{
    struct Case {
        const char *name;
        int cipher, mode, padding;
        size_t keyLength;
    } cases[] = {
        {"XTS with a 40-byte key", OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, 40},
        {"XTS with a 33-byte key", OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, 33},
        {"XTS with a 16-byte key", OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, 16},
        {"CBC with a 20-byte key", OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, 20},
        {"CBC with no key", OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, 0},
        {"cipher 0", 0, OB_MODE_CBC, OB_PADDING_NONE, 32},
        {"cipher 6", 6, OB_MODE_CBC, OB_PADDING_NONE, 32},
        {"mode 0", OB_CIPHER_AES, 0, OB_PADDING_NONE, 32},
        {"mode 4", OB_CIPHER_AES, 4, OB_PADDING_NONE, 32},
        {"RC4 with mode 4", OB_CIPHER_RC4, 4, OB_PADDING_NONE, 16},
        {"RC4 with padding 3", OB_CIPHER_RC4, OB_MODE_NONE, 3, 16},
        {"padding 0", OB_CIPHER_AES, OB_MODE_CBC, 0, 32},
        {"padding 3", OB_CIPHER_AES, OB_MODE_CBC, 3, 32},
        {"DES with a 5-byte key", OB_CIPHER_DES, OB_MODE_CBC, OB_PADDING_NONE, 5},
    };
    // Every case must fail at create time: it returns null and sets EINVAL.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For the "no key" case the vector is empty, so its data() pointer may be null.
        std::vector<uint8_t> key = Range(1, c.keyLength);
        // Cleared first so that EINVAL can only have come from this create call.
        errno = 0;
        EXPECT_EQ(ob_symmetric_cryptor_create(c.cipher, c.mode, c.padding, OB_ENCRYPT, key.data(), key.size()),
                  nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(Botan, CryptRefusesLengthsTheModeCannotProcess)
{
    // The XTS cryptor encrypts and the CBC cryptor decrypts, so both directions meet a length
    // check.
    Cryptor xts = MakeCryptor(OB_CIPHER_AES, OB_MODE_XTS, OB_PADDING_NONE, OB_ENCRYPT, Range(0, 64));
    Cryptor cbc = MakeCryptor(OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, OB_DECRYPT, Range(0, 32));
    ASSERT_TRUE(xts && cbc);
    struct Case {
        ob_symmetric_cryptor *cryptor;
        size_t length;
    } cases[] = {{xts.get(), 15}, {xts.get(), 0}, {cbc.get(), 20}, {cbc.get(), 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // One spare byte keeps data() valid for the zero-length case. The length passed is
        // c.length, not data.size().
        std::vector<uint8_t> data = Plain(c.length + 1);
        std::vector<uint8_t> iv = Range(0, 16);
        errno = 0;
        // Called directly rather than through Crypt, which would hide the -1 and errno.
        EXPECT_EQ(ob_symmetric_cryptor_crypt(c.cryptor, data.data(), c.length, iv.data(), iv.size()), -1);
        EXPECT_NE(errno, 0);
    }
    // The cryptor stays usable after a failure.
    std::vector<uint8_t> out;
    EXPECT_TRUE(Crypt(xts.get(), Plain(32), Range(0, 16), &out));
}

TEST_F(Botan, ConstantTimeCompare)
{
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 4}, c[] = {1, 2, 3, 5};
    // Returns 0 when the first n bytes match and 1 otherwise. a and c differ only at index 3, so n
    // = 3 and n = 0 both count as equal.
    EXPECT_EQ(ob_constant_time_compare(a, b, 4), 0);
    EXPECT_EQ(ob_constant_time_compare(a, c, 4), 1);
    EXPECT_EQ(ob_constant_time_compare(a, c, 3), 0);
    EXPECT_EQ(ob_constant_time_compare(a, c, 0), 0);
}

// ---- digests (RFC 1321 appendix A.5; FIPS 180-2 appendix B) ----

TEST_F(Botan, DigestKnownAnswers)
{
    struct Case {
        int type;
        std::string data;
        const char *digest;
    } cases[] = {
        {OB_DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {OB_DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {OB_DIGEST_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {OB_DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {OB_DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {OB_DIGEST_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        // 32 bytes holds the larger SHA-256 digest. ob_digest_size limits the hex to 16 bytes for
        // MD5.
        uint8_t out[32];
        ASSERT_EQ(ob_digest_compute(c.type, c.data.data(), c.data.size(), out), 0);
        EXPECT_EQ(ToHex(out, ob_digest_size(c.type)), c.digest);

        ob_digest *digest = ob_digest_create(c.type);
        ASSERT_NE(digest, nullptr);
        // Input fed before clear must be discarded, or the streamed digest would not match the
        // one-shot one.
        ASSERT_EQ(ob_digest_update(digest, "garbage", 7), 0);
        ASSERT_EQ(ob_digest_clear(digest), 0);
        // Streams one byte per update. For the empty string nothing is fed, so final on a
        // just-cleared digest must give the empty-input hash.
        for (char ch : c.data) ASSERT_EQ(ob_digest_update(digest, &ch, 1), 0);
        ASSERT_EQ(ob_digest_final(digest, out), 0);
        EXPECT_EQ(ToHex(out, ob_digest_size(c.type)), c.digest);
        ob_digest_destroy(digest);
    }
}

TEST_F(Botan, DigestStreamsAMillionA)
{
    ob_digest *digest = ob_digest_create(OB_DIGEST_SHA256);
    ASSERT_NE(digest, nullptr);
    std::string chunk(1000, 'a');
    // 1000 chunks of 1000 'a' give the one-million-'a' message of FIPS 180-2.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(ob_digest_update(digest, chunk.data(), chunk.size()), 0);
    uint8_t out[32];
    ASSERT_EQ(ob_digest_final(digest, out), 0);
    EXPECT_EQ(ToHex(out, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    ob_digest_destroy(digest);
}

TEST_F(Botan, DigestTypesWithoutName)
{
    // Both the streaming and the one-shot path must refuse these ids and set EINVAL.
    for (int type : {-1, 0, 3, 256}) {
        SCOPED_TRACE(type);
        errno = 0;
        EXPECT_EQ(ob_digest_create(type), nullptr);
        EXPECT_EQ(errno, EINVAL);
        uint8_t out[32];
        errno = 0;
        // The one-shot path reports failure as any non-zero return; only the errno value is
        // pinned.
        EXPECT_NE(ob_digest_compute(type, "abc", 3, out), 0);
        EXPECT_EQ(errno, EINVAL);
    }
}

// ---- HMAC-SHA-256 (RFC 4231 test cases 1-4, 6, 7) ----

TEST_F(Botan, HmacRfc4231)
{
    const std::string longKeyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string longBoth =
        "This is a test using a larger than block-size key and a larger than block-size data. "
        "The key needs to be hashed before being used by the HMAC algorithm.";
    // Cases 6 and 7 use a 131-byte key, longer than SHA-256's 64-byte block, so the key is hashed
    // before use.
    struct Case {
        int number;
        std::vector<uint8_t> key, data;
        const char *mac;
    } cases[] = {
        {1, std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, Range(1, 25), std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {6, std::vector<uint8_t>(131, 0xaa), Bytes(longKeyFirst),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, std::vector<uint8_t>(131, 0xaa), Bytes(longBoth),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        ob_hmac *hmac = ob_hmac_create(OB_HMAC_SHA256);
        ASSERT_NE(hmac, nullptr);
        ASSERT_EQ(ob_hmac_set_key(hmac, c.key.data(), c.key.size()), 0);
        ASSERT_EQ(ob_hmac_update(hmac, "noise", 5), 0);
        ASSERT_EQ(ob_hmac_clear(hmac), 0); // forgets the key and the input
        // The key is set again because clear drops it, and an unkeyed update fails, as the next
        // test shows.
        ASSERT_EQ(ob_hmac_set_key(hmac, c.key.data(), c.key.size()), 0);
        // Splits the data into two updates to check that streaming matches the reference. For
        // example, "Hi There" goes in as 4 + 4 bytes, and 50 bytes as 25 + 25.
        size_t half = c.data.size() / 2;
        ASSERT_EQ(ob_hmac_update(hmac, c.data.data(), half), 0);
        ASSERT_EQ(ob_hmac_update(hmac, c.data.data() + half, c.data.size() - half), 0);
        uint8_t out[32];
        ASSERT_EQ(ob_hmac_final(hmac, out), 0);
        EXPECT_EQ(ToHex(out, ob_hmac_size(OB_HMAC_SHA256)), c.mac);
        ob_hmac_destroy(hmac);
    }
}

TEST_F(Botan, HmacTypesWithoutNameAndMissingKey)
{
    // Types -1, 0 and 2 must all be refused with EINVAL.
    for (int type : {-1, 0, 2}) {
        errno = 0;
        EXPECT_EQ(ob_hmac_create(type), nullptr) << type;
        EXPECT_EQ(errno, EINVAL) << type;
    }
    ob_hmac *hmac = ob_hmac_create(OB_HMAC_SHA256);
    ASSERT_NE(hmac, nullptr);
    errno = 0;
    EXPECT_NE(ob_hmac_update(hmac, "x", 1), 0); // no key set
    EXPECT_NE(errno, 0);
    ob_hmac_destroy(hmac);
}

// ---- RFC 3394 key wrap (section 4.6: 256-bit KEK, 256-bit key data; section 4.1) ----

TEST_F(Botan, KeyWrapRfc3394Vectors)
{
    struct Case {
        const char *section;
        std::vector<uint8_t> kek, key;
        const char *wrapped;
    } cases[] = {
        {"4.6", Range(0, 32), FromHex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"),
         "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
        {"4.1", Range(0, 16), FromHex("00112233445566778899AABBCCDDEEFF"),
         "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        // The wrapped form adds one 8-byte block: 32 key bytes become 40 (80 hex digits), and 16
        // become 24.
        ASSERT_EQ(ob_key_wrapper_wrapped_size(c.key.size()), c.key.size() + 8);
        std::vector<uint8_t> wrapped(ob_key_wrapper_wrapped_size(c.key.size()));
        ASSERT_EQ(ob_key_wrapper_wrap(c.kek.data(), c.kek.size(), c.key.data(), c.key.size(), wrapped.data()), 0);
        EXPECT_EQ(ToHex(wrapped), c.wrapped);

        // The inverse size: 40 wrapped bytes give 32 key bytes.
        ASSERT_EQ(ob_key_wrapper_unwrapped_size(wrapped.size()), c.key.size());
        std::vector<uint8_t> key(c.key.size());
        ASSERT_EQ(ob_key_wrapper_unwrap(c.kek.data(), c.kek.size(), wrapped.data(), wrapped.size(), key.data()), 0);
        EXPECT_EQ(key, c.key);
    }
}

TEST_F(Botan, KeyUnwrapRefusesWrongKekAndDamage)
{
    const std::vector<uint8_t> kek = Range(0, 32);
    std::vector<uint8_t> wrapped = FromHex("28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
    // Prefilled with 0x55 so any write by a failed unwrap would show.
    std::vector<uint8_t> key(32, 0x55);

    std::vector<uint8_t> wrongKek = kek;
    // Flips the lowest bit of the last KEK byte. The wrapped data is otherwise valid.
    wrongKek[31] ^= 1;
    errno = 0;
    // A wrong KEK fails the integrity check: return value 1 and EIO.
    EXPECT_EQ(ob_key_wrapper_unwrap(wrongKek.data(), 32, wrapped.data(), wrapped.size(), key.data()), 1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(key, std::vector<uint8_t>(32, 0x55)); // nothing written on failure

    // A single flipped bit in the wrapped data must also fail the check.
    wrapped[10] ^= 0x80;
    EXPECT_EQ(ob_key_wrapper_unwrap(kek.data(), 32, wrapped.data(), wrapped.size(), key.data()), 1);

    // Too short to hold anything: refused, and the size does not wrap around.
    EXPECT_EQ(ob_key_wrapper_unwrapped_size(4), 0u);
    errno = 0;
    EXPECT_EQ(ob_key_wrapper_unwrap(kek.data(), 32, wrapped.data(), 4, key.data()), 1);
    EXPECT_EQ(errno, EINVAL);
    // 8 bytes would unwrap to zero key bytes; that is refused too, though only the return value is
    // checked.
    EXPECT_EQ(ob_key_wrapper_unwrap(kek.data(), 32, wrapped.data(), 8, key.data()), 1);
}

TEST_F(Botan, KeyWrapRefusesBadLengths)
{
    const std::vector<uint8_t> kek = Range(0, 32);
    std::vector<uint8_t> key = Range(0, 20), out(64);
    errno = 0;
    // 20 key bytes are refused because key wrap works in 8-byte blocks.
    EXPECT_EQ(ob_key_wrapper_wrap(kek.data(), 32, key.data(), 20, out.data()), 1); // not a multiple of 8
    EXPECT_NE(errno, 0);
    // A 20-byte KEK matches no AES key size, so wrapping is refused.
    EXPECT_EQ(ob_key_wrapper_wrap(kek.data(), 20, key.data(), 16, out.data()), 1); // no AES-160
}

// ---- Argon2 (argon2-cffi hash_secret_raw, hash_len 32, version 19) ----

TEST_F(Botan, Argon2AgainstArgon2Cffi)
{
    // 16 ASCII bytes used as the salt.
    const std::vector<uint8_t> salt16 = Bytes("somesalt16bytes!");
    const std::vector<uint8_t> counting = Range(0, 16);
    struct Case {
        const char *name;
        uint8_t type;
        const char *passphrase;
        std::vector<uint8_t> salt;
        uint32_t memoryKiB;
        uint16_t passes, lanes;
        const char *hash;
    } cases[] = {
        {"Argon2d", OB_ARGON2D, "password", salt16, 64, 2, 1,
         "8806e404ec00a60464685941e8e702fb21c483e4e0a259e863ee3136b7e1ac58"},
        {"Argon2i", OB_ARGON2I, "password", salt16, 64, 2, 1,
         "8c39f10806392e1f982ad61b41851d8b15f5d31611bdf7b95764df757f72944a"},
        {"Argon2id", OB_ARGON2ID, "password", salt16, 64, 2, 1,
         "ac09230651f4855141b3cdfca3e77a7ab1a70d300bbd4a78cf9bb658333e4abe"},
        {"Argon2id, 256 KiB, 3 passes, 2 lanes", OB_ARGON2ID, "correct horse", counting, 256, 3, 2,
         "31fcbb0b415b1d12b072e9a6952b25a39cf166e5cb9ee2be87a45113968f0ece"},
        {"Argon2id, empty passphrase", OB_ARGON2ID, "", counting, 64, 2, 1,
         "27d635f833c91976f01cce988b3019e3b9889f66fe6b9efc7a0ec663c6059d07"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[32];
        // Each call asks for a 32-byte output, the hash_len used for the reference values.
        ASSERT_EQ(ob_pwdhash_hash(c.passphrase, c.type, OB_ARGON2_VERSION, c.memoryKiB, c.passes, c.lanes,
                                  c.salt.data(), c.salt.size(), out, sizeof out),
                  0);
        EXPECT_EQ(ToHex(out, 32), c.hash);
    }
}

TEST_F(Botan, Argon2Refusals)
{
    const std::vector<uint8_t> salt = Range(0, 16);
    uint8_t out[32];
    struct Case {
        const char *name;
        const char *passphrase;
        uint8_t type, version;
    } cases[] = {
        {"version 16", "pw", OB_ARGON2ID, 16},
        {"version 0", "pw", OB_ARGON2ID, 0},
        {"variant 3", "pw", 3, 19},
        {"variant 255", "pw", 255, 19},
        {"no passphrase", nullptr, OB_ARGON2ID, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        // Rejected versions (16 and 0), unknown variants (3 and 255) and a null passphrase all
        // return 1 with EINVAL. The empty passphrase in the previous test is accepted.
        EXPECT_EQ(ob_pwdhash_hash(c.passphrase, c.type, c.version, 64, 2, 1, salt.data(), salt.size(), out, 32), 1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Parameters the library rejects (less memory than 8 KiB per lane) fail with an errno too.
    errno = 0;
    // 4 KiB for one lane is below the library's minimum. Only a non-zero return and some errno are
    // required, not EINVAL.
    EXPECT_NE(ob_pwdhash_hash("pw", OB_ARGON2ID, 19, 4, 2, 1, salt.data(), salt.size(), out, 32), 0);
    EXPECT_NE(errno, 0);
}

} // namespace

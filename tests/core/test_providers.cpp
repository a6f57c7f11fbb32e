// Provider slots and the functions computed without a provider: sizes, random strings, base64.
#include "ob_botan.h"
#include "ob_providers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core_test_hex.h"

namespace {

// 62 characters: ten digits, then lowercase, then uppercase letters; the sizeof includes the zero
// byte, so the tests pass 62 themselves.
const char kTempAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Registering before and after each test puts back the Botan providers a test may have cleared or
// replaced, so no slot state leaks into the next test.
class Providers : public testing::Test {
protected:
    void SetUp() override { ob_register_botan_providers(); }
    void TearDown() override { ob_register_botan_providers(); }
};

void ClearAllSlots()
{
    ob_symmetric_cryptor_set_provider(nullptr);
    ob_digest_set_provider(nullptr);
    ob_base64_set_provider(nullptr);
    ob_pwdhash_set_provider(nullptr);
    ob_key_wrapper_set_provider(nullptr);
    ob_random_generator_set_provider(nullptr);
    ob_hmac_set_provider(nullptr);
}

// Every call that needs a provider fails and sets ENOSYS; the key wrapper sizes report 0 instead,
// unlike the digest and base64 sizes, which need no provider.
TEST_F(Providers, EmptySlotsFailCleanlyWithErrno)
{
    ClearAllSlots();
    uint8_t key[32] = {0};
    uint8_t out[64] = {0};
    size_t outLength = sizeof out;
    char text[16];

    errno = 0;
    EXPECT_EQ(ob_symmetric_cryptor_create(OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, 0, key, 32), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    // Even identical buffers compare as nonzero here, so a caller cannot mistake the failure for a
    // match.
    EXPECT_NE(ob_constant_time_compare(key, key, 32), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(ob_digest_create(OB_DIGEST_SHA256), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_NE(ob_digest_compute(OB_DIGEST_SHA256, "abc", 3, out), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(ob_hmac_create(OB_HMAC_SHA256), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_NE(ob_pwdhash_hash("pw", OB_ARGON2ID, 19, 64, 2, 1, key, 16, out, 32), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_NE(ob_key_wrapper_wrap(key, 32, key, 32, out), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_NE(ob_key_wrapper_unwrap(key, 32, out, 40, key), 0);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(ob_key_wrapper_wrapped_size(32), 0u);
    EXPECT_EQ(ob_key_wrapper_unwrapped_size(40), 0u);
    errno = 0;
    EXPECT_NE(ob_random_generator_generate_bytes(out, 16), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    // The string generator reports failure as exactly 1, not as a negative code.
    EXPECT_EQ(ob_random_generator_generate_string(text, 7, kTempAlphabet, 62), 1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_NE(ob_base64_encode(key, 3, text, &outLength), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_NE(ob_base64_decode("AAAA", out, &outLength), 0);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(Providers, NullObjectsAreHandled)
{
    // destroy ignores NULL; the other object functions fail with EINVAL.
    ob_symmetric_cryptor_destroy(nullptr);
    ob_digest_destroy(nullptr);
    ob_hmac_destroy(nullptr);
    uint8_t data[16] = {0};
    errno = 0;
    // Only crypt is checked for its exact result and errno; the digest and hmac calls just have to
    // fail.
    EXPECT_EQ(ob_symmetric_cryptor_crypt(nullptr, data, 16, data, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(ob_digest_update(nullptr, data, 16), 0);
    EXPECT_NE(ob_digest_final(nullptr, data), 0);
    EXPECT_NE(ob_digest_clear(nullptr), 0);
    EXPECT_NE(ob_hmac_set_key(nullptr, data, 16), 0);
    EXPECT_NE(ob_hmac_update(nullptr, data, 16), 0);
    EXPECT_NE(ob_hmac_final(nullptr, data), 0);
    EXPECT_NE(ob_hmac_clear(nullptr), 0);
}

// Registering again must not break the slots: SHA-256 of "abc" still gives the standard test
// digest.
TEST_F(Providers, RepeatedRegistrationKeepsWorking)
{
    for (int i = 0; i < 3; i++) ob_register_botan_providers();
    uint8_t digest[32];
    ASSERT_EQ(ob_digest_compute(OB_DIGEST_SHA256, "abc", 3, digest), 0);
    EXPECT_EQ(ToHex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A plain TEST, since these sizes come from tables in the core rather than from a provider; any
// unknown type, 0 included, gives 0.
TEST(ProviderSizes, ComputedWithoutProvider)
{
    EXPECT_EQ(ob_digest_size(OB_DIGEST_MD5), 16u);
    EXPECT_EQ(ob_digest_size(OB_DIGEST_SHA256), 32u);
    for (int type : {-1, 0, 3, 1000}) EXPECT_EQ(ob_digest_size(type), 0u) << type;
    EXPECT_EQ(ob_hmac_size(OB_HMAC_SHA256), 32u);
    for (int type : {-1, 0, 2}) EXPECT_EQ(ob_hmac_size(type), 0u) << type;

    // Each size covers the encoding and its zero byte with room to spare: 32 bytes encode to 44
    // characters, 45 with the zero byte, and the size given is 49.
    struct { size_t n, size; } cases[] = {{0, 5}, {1, 5}, {2, 9}, {3, 9}, {4, 9}, {32, 49}, {48, 69}};
    for (auto c : cases) EXPECT_EQ(ob_base64_encoded_size(c.n), c.size) << c.n;
}

// ---- random ----

TEST_F(Providers, RandomBytesDiffer)
{
    uint8_t a[32] = {0}, b[32] = {0};
    ASSERT_EQ(ob_random_generator_generate_bytes(a, sizeof a), 0);
    ASSERT_EQ(ob_random_generator_generate_bytes(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // A zero-length request succeeds without touching the buffer.
    EXPECT_EQ(ob_random_generator_generate_bytes(a, 0), 0);
}

TEST_F(Providers, RandomStringOfSevenForTemporaryNames)
{
    // With 62^6 possible strings, more than 10 repeats in 200 would point to a generator that is
    // not random.
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        char out[8];
        // Filling with 'X' shows what was written: size 7 counts the zero byte, so six characters,
        // then '\0' at index 6, and index 7 untouched.
        memset(out, 'X', sizeof out);
        ASSERT_EQ(ob_random_generator_generate_string(out, 7, kTempAlphabet, 62), 0);
        EXPECT_EQ(out[6], '\0');
        EXPECT_EQ(out[7], 'X'); // nothing written past size
        ASSERT_EQ(strlen(out), 6u);
        for (int k = 0; k < 6; k++) EXPECT_NE(strchr(kTempAlphabet, out[k]), nullptr) << out;
        seen.insert(out);
    }
    EXPECT_GT(seen.size(), 190u);
}

// Each case is refused with 1 and EINVAL: no room, no alphabet, an empty alphabet, or no output
// buffer.
TEST_F(Providers, RandomStringRefusals)
{
    char out[8];
    struct { char *out; size_t size; const char *alphabet; size_t length; } cases[] = {
        {out, 0, kTempAlphabet, 62},
        {out, 7, nullptr, 62},
        {out, 7, kTempAlphabet, 0},
        {out, 7, "", 0},
        {nullptr, 7, kTempAlphabet, 62},
    };
    for (auto c : cases) {
        errno = 0;
        EXPECT_EQ(ob_random_generator_generate_string(c.out, c.size, c.alphabet, c.length), 1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Size 1 is accepted and holds only the terminating zero.
    ASSERT_EQ(ob_random_generator_generate_string(out, 1, "ab", 2), 0);
    EXPECT_EQ(out[0], '\0');
}

// A fixed random source shows how each byte picks its character: the byte is read as a signed
// 8-bit value and widened to 64 bits before the modulo (expected characters computed with Python:
// alphabet[(ctypes.c_int8(b).value % 2**64) % 62]).
const uint8_t kFixedBytes[] = {0x00, 0x01, 0x3D, 0x3E, 0x7F, 0x80, 0x81, 0xC0, 0xFE, 0xFF};
// Repeats the ten bytes for any length. Bytes that are positive as signed values map directly:
// 0x3D is 61, the last character 'Z'; 0x3E is 62, which wraps to '0'; 0x7F is 127, and 127 % 62 =
// 3 gives '3'.
int FixedBytes(uint8_t *out, size_t length)
{
    for (size_t i = 0; i < length; i++) out[i] = kFixedBytes[i % sizeof kFixedBytes];
    return 0;
}
// The generator's code, -7, passes through generate_bytes unchanged, while generate_string still
// reports only 1.
int FailingBytes(uint8_t *, size_t)
{
    errno = EIO;
    return -7;
}

TEST_F(Providers, RandomStringCharacterChoice)
{
    static const ob_random_generator_provider fixed = {FixedBytes};
    ob_random_generator_set_provider(&fixed);
    char out[11];
    ASSERT_EQ(ob_random_generator_generate_string(out, sizeof out, kTempAlphabet, 62), 0);
    EXPECT_STREQ(out, "01Z03cdeef");

    static const ob_random_generator_provider failing = {FailingBytes};
    ob_random_generator_set_provider(&failing);
    EXPECT_EQ(ob_random_generator_generate_string(out, sizeof out, kTempAlphabet, 62), 1);
    EXPECT_EQ(ob_random_generator_generate_bytes(reinterpret_cast<uint8_t *>(out), 4), -7);
}

// ---- base64 (RFC 4648 section 10 test vectors) ----

TEST_F(Providers, Base64Rfc4648Vectors)
{
    // The RFC 4648 vectors cover every remainder modulo 3, and so every padding case.
    struct { const char *plain, *encoded; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.plain);
        size_t n = strlen(c.plain);
        // length goes in as the room in the buffer and comes back as the count written.
        std::vector<char> text(ob_base64_encoded_size(n));
        size_t length = text.size();
        ASSERT_EQ(ob_base64_encode(reinterpret_cast<const uint8_t *>(c.plain), n, text.data(), &length), 0);
        EXPECT_STREQ(text.data(), c.encoded);
        EXPECT_EQ(length, strlen(c.encoded) + 1); // the library counts the terminating zero byte

        // Sixteen bytes of room are more than any vector here decodes to; the largest is six.
        uint8_t bytes[16];
        length = sizeof bytes;
        ASSERT_EQ(ob_base64_decode(c.encoded, bytes, &length), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), length), c.plain);
    }
}

// For every length from 0 to 300, the computed size must be enough to encode, and decoding must
// give back exactly n bytes.
TEST_F(Providers, Base64EncodedSizeAlwaysFits)
{
    std::vector<uint8_t> data(300);
    // i * 13 + 1 wraps modulo 256, so the bytes cover many values rather than a run.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
    for (size_t n = 0; n <= data.size(); n++) {
        std::vector<char> text(ob_base64_encoded_size(n));
        size_t length = text.size();
        ASSERT_EQ(ob_base64_encode(data.data(), n, text.data(), &length), 0) << n;
        // Three spare bytes of room; the decoded length must still come back as exactly n.
        std::vector<uint8_t> back(n + 3);
        size_t backLength = back.size();
        ASSERT_EQ(ob_base64_decode(text.data(), back.data(), &backLength), 0) << n;
        ASSERT_EQ(backLength, n);
        EXPECT_EQ(memcmp(back.data(), data.data(), n), 0) << n;
    }
}

TEST_F(Providers, Base64Failures)
{
    // 32 bytes encode to 44 characters; 44 bytes of room are one too few for the zero byte.
    uint8_t secret[32] = {1};
    // 49 is the size ob_base64_encoded_size gives for 32 bytes, but length says only 44 of them
    // may be used.
    char text[49];
    size_t length = 44;
    errno = 0;
    EXPECT_NE(ob_base64_encode(secret, 32, text, &length), 0);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(length, 45u); // the provider reports the length it needs

    uint8_t bytes[8];
    // An invalid character, data after padding, and a space followed by a control byte must each
    // fail with EINVAL.
    for (const char *bad : {"Zm9v!", "Zm9vY===x", "Zm 9v\x01"}) {
        length = sizeof bytes;
        errno = 0;
        EXPECT_NE(ob_base64_decode(bad, bytes, &length), 0) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    length = 2; // too small for the three bytes of "Zm9v"
    EXPECT_NE(ob_base64_decode("Zm9v", bytes, &length), 0);
    length = sizeof bytes;
    // A NULL input must fail; errno is not checked here.
    EXPECT_NE(ob_base64_decode(nullptr, bytes, &length), 0);
}

} // namespace

// The page cipher's callbacks, called directly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <vector>

#include "PageCipher.h"
#include "keydb_test_support.h"
#include "ob_botan.h"
#include "ob_providers.h"

using namespace vexmor::obpyx;
using keydb_test::Hex;
using keydb_test::RunCommand;

namespace {

// Returns the 32 bytes 0, 1, …, 31, the secret that every keying in these tests feeds to
// custom_cipher_generate_key.
std::vector<uint8_t> Secret() {
    std::vector<uint8_t> secret(32);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
    return secret;
}

// A keyed state, freed at the end of the scope.
struct State {
    // Holds the state from custom_cipher_allocate and hands it to custom_cipher_free when the
    // scope ends, so a test can stop at a failed ASSERT without skipping the free.
    State() : state(custom_cipher_allocate()) {}
    ~State() { custom_cipher_free(state); }
    CustomCipherState* get() const { return static_cast<CustomCipherState*>(state); }
    void* state;
};

// Builds a 4096-byte page where byte i is fill + 7·i, truncated to 8 bits; for Page(3), byte 0 is
// 3, byte 1 is 10 and byte 40 is 283 mod 256 = 27.
std::vector<uint8_t> Page(uint8_t fill) {
    std::vector<uint8_t> page(4096);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(fill + i * 7);
    return page;
}

}  // namespace

TEST(PageCipher, AllocateGivesZeroKeyOfLength32AndFixedAnswers) {
    State s;
    ASSERT_NE(s.state, nullptr);
    EXPECT_EQ(s.get()->keyLength, 32);
    EXPECT_EQ(std::vector<uint8_t>(s.get()->key, s.get()->key + 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(custom_cipher_get_legacy(s.state), 0);
    EXPECT_EQ(custom_cipher_get_page_size(s.state), 0);
    EXPECT_EQ(custom_cipher_get_reserved(s.state), 0);
    EXPECT_EQ(custom_cipher_get_salt(s.state), nullptr);
    EXPECT_STREQ(kCustomCipher.name, "custom");
    EXPECT_EQ(kCustomCipherNumber, 6);
}

TEST(PageCipher, GenerateKeyIsSha256OfTheRawSecret) {
    State s;
    std::vector<uint8_t> secret = Secret();
    // The secret is passed as 32 raw bytes with a null, a zero and a null in the other slots; a
    // return of 0 means keying succeeded.
    ASSERT_EQ(custom_cipher_generate_key(s.state, nullptr, secret.data(), 32, 0, nullptr), 0);
    // SHA-256 of the bytes 0..31, computed independently.
    EXPECT_EQ(Hex(s.get()->key, 32),
              "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
    EXPECT_EQ(s.get()->keyLength, 32);

    State copy;
    // The clone gets its own allocation, so comparing the two keys checks that key and length were
    // copied across.
    custom_cipher_clone(copy.state, s.state);
    EXPECT_EQ(std::memcmp(copy.get()->key, s.get()->key, 32), 0);
    EXPECT_EQ(copy.get()->keyLength, 32);
}

TEST(PageCipher, PagesMatchOpensslAndRoundTripWhateverTheirNumber) {
    State s;
    std::vector<uint8_t> secret = Secret();
    ASSERT_EQ(custom_cipher_generate_key(s.state, nullptr, secret.data(), 32, 0, nullptr), 0);
    const std::vector<uint8_t> plain = Page(3);

    std::vector<uint8_t> first = plain, second = plain;
    // Both encryptions work in place and differ only in page number (1 and 977), so equal results
    // show the ciphertext depends only on key and content.
    ASSERT_EQ(custom_cipher_encrypt_page(s.state, 1, first.data(), 4096, 0), 0);
    ASSERT_EQ(custom_cipher_encrypt_page(s.state, 977, second.data(), 4096, 0), 0);
    EXPECT_NE(first, plain);
    EXPECT_EQ(first, second) << "the page number must not take part";

    // AES-256-CBC without padding under the page key and the first 16 bytes of the IV.
    keydb_test::TempDir dir;
    {
        // openssl reads its input from a file, so the plaintext page is written to the temporary
        // folder first.
        FILE* f = std::fopen(dir.File("plain").c_str(), "wb");
        std::fwrite(plain.data(), 1, plain.size(), f);
        std::fclose(f);
    }
    std::string out;
    // od prints the ciphertext as hex and tr strips its spaces and newlines, which turns the
    // output into one unbroken hex string to set beside Hex(first).
    ASSERT_EQ(RunCommand("openssl enc -aes-256-cbc -nopad -K " + Hex(s.get()->key, 32) + " -iv " +
                      Hex(kCustomCipherIv, 16) + " -in " + dir.File("plain") + " | od -An -v -tx1 | tr -d ' \\n'",
                  &out),
              0);
    EXPECT_EQ(out, Hex(first.data(), first.size()));

    // Decrypting with page 5, a number used for neither encryption, must still restore the
    // plaintext.
    ASSERT_EQ(custom_cipher_decrypt_page(s.state, 5, first.data(), 4096, 0), 0);
    EXPECT_EQ(first, plain);
}

TEST(PageCipher, LengthsThatAreNotWholeBlocksFailWith3) {
    State s;
    std::vector<uint8_t> secret = Secret();
    ASSERT_EQ(custom_cipher_generate_key(s.state, nullptr, secret.data(), 32, 0, nullptr), 0);
    std::vector<uint8_t> data(64, 0x41);
    // None of these lengths is a multiple of 16, the AES block size; for example 20 is 16 + 4.
    for (int length : {20, 1, 4095}) {
        std::vector<uint8_t> page(4096, 0x41);
        EXPECT_EQ(custom_cipher_encrypt_page(s.state, 1, page.data(), length, 0), 3) << length;
        EXPECT_EQ(custom_cipher_decrypt_page(s.state, 1, page.data(), length, 0), 3) << length;
    }
    // −16 is a whole number of blocks yet must still fail, so negative lengths are refused as
    // well.
    EXPECT_EQ(custom_cipher_encrypt_page(s.state, 1, data.data(), -16, 0), 3);
}

namespace {

// SQLite's allocator, wrapped to look at the state's bytes when SQLite frees it.
sqlite3_mem_methods gSystemMemory;
// Set to the one address whose bytes should be captured; it is cleared after the capture, so later
// frees of a reused address are not recorded.
void* gWatched = nullptr;
std::vector<uint8_t> gBytesAtFree;

// The bytes are copied before the real free is called, because after it the allocator may reuse or
// change that memory.
void WatchingFree(void* p) {
    if (p != nullptr && p == gWatched) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        gBytesAtFree.assign(bytes, bytes + sizeof(CustomCipherState));
        gWatched = nullptr;
    }
    gSystemMemory.xFree(p);
}

}  // namespace

TEST(PageCipher, FreedStateHoldsZeros) {
    // sqlite3_config only takes effect while SQLite is shut down, so the allocator is swapped
    // between a shutdown and the next initialize.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &gSystemMemory), SQLITE_OK);
    sqlite3_mem_methods watching = gSystemMemory;
    watching.xFree = WatchingFree;
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &watching), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);

    // Allocated directly instead of through State, because State would free it only after the
    // default allocator is back, when WatchingFree no longer sees the free.
    void* state = custom_cipher_allocate();
    ASSERT_NE(state, nullptr);
    std::vector<uint8_t> secret = Secret();
    ASSERT_EQ(custom_cipher_generate_key(state, nullptr, secret.data(), 32, 0, nullptr), 0);
    gWatched = state;
    // The check below can pass only if this free reaches WatchingFree through SQLite's allocator;
    // otherwise gBytesAtFree stays empty and the comparison fails.
    custom_cipher_free(state);

    // Puts the default allocator back in the same shutdown, config, initialize order, so later
    // tests do not run with WatchingFree.
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_MALLOC, &gSystemMemory);
    sqlite3_initialize();
    EXPECT_EQ(gBytesAtFree, std::vector<uint8_t>(sizeof(CustomCipherState), 0));
}

namespace {

// Fills the caller's 16-byte output with 0x5A and then reports failure with 1, so the test can see
// whether the keying copies a partial digest into the key.
int FailingCompute(int, const void*, size_t, uint8_t* out) {
    std::memset(out, 0x5A, 16);  // a partial result that must not survive
    return 1;
}
ob_digest* NoDigest(int) { return nullptr; }
const ob_digest_provider kFailingDigests = {NoDigest, FailingCompute};

}  // namespace

TEST(PageCipher, FailedDigestFailsTheKeyingAndLeavesNoKey) {
    // The provider is process-wide. The key is copied out and the Botan providers are restored
    // before any expectation runs, so later tests get working digests back whatever the outcome
    // here.
    ob_digest_set_provider(&kFailingDigests);
    State s;
    std::vector<uint8_t> secret = Secret();
    int rc = custom_cipher_generate_key(s.state, nullptr, secret.data(), 32, 0, nullptr);
    std::vector<uint8_t> key(s.get()->key, s.get()->key + 32);
    ob_register_botan_providers();
    EXPECT_NE(rc, 0);
    // The key must still be what custom_cipher_allocate left, which the first test shows is 32
    // zero bytes.
    EXPECT_EQ(key, std::vector<uint8_t>(32, 0));
}

// The in-memory KEK storage, alone and under several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "ob_botan.h"
#include "ob_kek_storage.h"
#include "ob_memory_kek.h"

using ob_test::LogCapture;

namespace {

// Widens each char to a UTF-16LE unit by appending a zero high byte. This is correct only for
// ASCII, which is all the tests pass. The storage takes ids and names as these raw bytes.
std::vector<uint8_t> utf16(const std::string &ascii)
{
    std::vector<uint8_t> bytes;
    for (char c : ascii) {
        bytes.push_back((uint8_t)c);
        bytes.push_back(0);
    }
    return bytes;
}

// Reduces a copied UTF-16LE name to the low byte of each unit and frees the copy. A failed copy
// gives "<error>", so name comparisons fail instead of crashing.
std::string name_of(ob_kek *kek)
{
    ob_buffer name;
    if (ob_kek_copy_name(kek, &name) != 0)
        return "<error>";
    std::string text;
    for (size_t i = 0; i < name.size; i += 2)
        text += (char)name.data[i];
    free(name.data);
    return text;
}

// The for_each callback. The user pointer is the vector that collects the names.
void collect_names(ob_kek *kek, void *user)
{
    static_cast<std::vector<std::string> *>(user)->push_back(name_of(kek));
}

class KekStorageTest : public ::testing::Test {
protected:
    // Each test gets a fresh storage. The log capture is shared, so it is cleared to make log
    // checks see only this test's messages.
    void SetUp() override
    {
        ob_register_botan_providers();
        storage_ = memory_kek_storage_create();
        ASSERT_NE(storage_, nullptr);
        LogCapture::instance().clear();
    }

    // Drops the fixture's reference. A test that has already released the storage sets storage_ to
    // nullptr, and ob_kek_storage_release accepts null.
    void TearDown() override { ob_kek_storage_release(storage_); }

    // Builds the key as key_byte, key_byte + 1 and so on, so a test can tell which bytes a
    // truncation kept. No extension is passed. It returns the storage's result: 0 on success, 1 on
    // failure.
    int add(const std::string &id, const std::string &name, uint8_t key_byte = 1,
            size_t key_length = 32, uint16_t code = 0x470F)
    {
        std::vector<uint8_t> id_bytes = utf16(id), name_bytes = utf16(name);
        std::vector<uint8_t> key(key_length);
        for (size_t i = 0; i < key_length; i++)
            key[i] = (uint8_t)(key_byte + i);
        return ob_kek_storage_add(storage_, id_bytes.data(), id_bytes.size(), name_bytes.data(),
                                  name_bytes.size(), code, nullptr, key.data(), key.size());
    }

    // Returns a referenced KEK that the caller must pass to ob_kek_release, or nullptr when no id
    // matches.
    ob_kek *find(const std::string &id)
    {
        std::vector<uint8_t> bytes = utf16(id);
        return ob_kek_storage_find(storage_, bytes.data(), bytes.size());
    }

    int remove(const std::string &id)
    {
        std::vector<uint8_t> bytes = utf16(id);
        return ob_kek_storage_remove(storage_, bytes.data(), bytes.size());
    }

    int contains(const std::string &id)
    {
        std::vector<uint8_t> bytes = utf16(id);
        return ob_kek_storage_contains(storage_, bytes.data(), bytes.size());
    }

    // Lists names in the order for_each visits them, which these tests show is the order of
    // adding.
    std::vector<std::string> names()
    {
        std::vector<std::string> all;
        ob_kek_storage_for_each(storage_, collect_names, &all);
        return all;
    }

    ob_kek_storage *storage_ = nullptr;
};

TEST_F(KekStorageTest, AddFindContainsAndOrder)
{
    ASSERT_EQ(add("{A}", "first"), 0);
    ASSERT_EQ(add("{B}", "second"), 0);
    ASSERT_EQ(add("{C}", "third"), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{ "first", "second", "third" }));
    EXPECT_EQ(contains("{B}"), 1);
    EXPECT_EQ(contains("{D}"), 0);

    ob_kek *kek = find("{B}");
    ASSERT_NE(kek, nullptr);
    EXPECT_EQ(name_of(kek), "second");
    // The storage hands out ob_memory_kek objects, and the first key byte is the default key_byte
    // of 1.
    EXPECT_EQ(reinterpret_cast<ob_memory_kek *>(kek)->key[0], 1);
    ob_kek_release(kek);

    // Ids match byte for byte: a different letter case is another id.
    EXPECT_EQ(find("{b}"), nullptr);
    EXPECT_EQ(contains("{b}"), 0);
    // A prefix of a stored id is not that id.
    EXPECT_EQ(find("{B"), nullptr);
}

TEST_F(KekStorageTest, LongAes256KeyIsCutTo32Bytes)
{
    // A 40-byte key starting at 0x10 under the AES-256 code.
    ASSERT_EQ(add("{T}", "truncated", 0x10, 40, 0x470F), 0);
    EXPECT_TRUE(LogCapture::instance().contains("KEKStorage", OB_LOG_ERROR,
                                                "key has invalid length, truncating"));
    ob_kek *kek = find("{T}");
    ASSERT_NE(kek, nullptr);
    auto *memory = reinterpret_cast<ob_memory_kek *>(kek);
    ASSERT_EQ(memory->key_length, 32u);
    // The first 32 bytes are kept, 0x10 through 0x2F.
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(memory->key[i], (uint8_t)(0x10 + i));
    ob_kek_release(kek);

    // Only AES-256 keys are cut; an AES-128 code with 40 bytes fails in the KEK's creation.
    LogCapture::instance().clear();
    errno = 0;
    EXPECT_EQ(add("{U}", "refused", 1, 40, 0x470E), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(LogCapture::instance().contains(
        "KeyEncryptionKey", OB_LOG_ERROR, "could not create KEK: incompatible key size (40)"));
    EXPECT_FALSE(LogCapture::instance().contains("KEKStorage", OB_LOG_ERROR,
                                                 "key has invalid length, truncating"));
    EXPECT_EQ(contains("{U}"), 0);
}

TEST_F(KekStorageTest, NameLimit)
{
    std::vector<uint8_t> id = utf16("{N}"), key(32, 7);
    // These names are raw bytes, not UTF-16. The limit is 256 bytes, and 257 is the first size
    // refused.
    std::vector<uint8_t> longest(256, 'a'), too_long(257, 'a');
    errno = 0;
    EXPECT_EQ(ob_kek_storage_add(storage_, id.data(), id.size(), too_long.data(), too_long.size(),
                                 0x470F, nullptr, key.data(), key.size()),
              1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(LogCapture::instance().contains("KEKStorage", OB_LOG_ERROR,
                                                "invalid parameters (name size 257)"));
    EXPECT_TRUE(names().empty());

    ASSERT_EQ(ob_kek_storage_add(storage_, id.data(), id.size(), longest.data(), longest.size(),
                                 0x470F, nullptr, key.data(), key.size()),
              0);
    errno = 0;
    EXPECT_EQ(ob_kek_storage_rename(storage_, id.data(), id.size(), too_long.data(),
                                    too_long.size()),
              1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ob_kek *kek = ob_kek_storage_find(storage_, id.data(), id.size());
    ASSERT_NE(kek, nullptr);
    // A rename that is refused leaves the old 256-byte name in place.
    EXPECT_EQ(reinterpret_cast<ob_memory_kek *>(kek)->name_length, 256u);
    ob_kek_release(kek);
}

TEST_F(KekStorageTest, DuplicateIdsRemoveAndRename)
{
    ASSERT_EQ(add("{D}", "older", 1), 0);
    // A second add with the same id is stored alongside the first rather than replacing it.
    ASSERT_EQ(add("{D}", "newer", 2), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{ "older", "newer" }));
    ob_kek *kek = find("{D}");
    // find returns the first KEK added under that id.
    EXPECT_EQ(name_of(kek), "older");
    ob_kek_release(kek);

    // remove takes only the first match, which exposes the newer KEK.
    EXPECT_EQ(remove("{D}"), 0);
    kek = find("{D}");
    ASSERT_NE(kek, nullptr);
    EXPECT_EQ(name_of(kek), "newer");
    ob_kek_release(kek);

    std::vector<uint8_t> id = utf16("{D}"), renamed = utf16("renamed");
    EXPECT_EQ(ob_kek_storage_rename(storage_, id.data(), id.size(), renamed.data(), renamed.size()),
              0);
    EXPECT_EQ(names(), (std::vector<std::string>{ "renamed" }));

    std::vector<uint8_t> missing = utf16("{X}");
    errno = 0;
    EXPECT_EQ(ob_kek_storage_rename(storage_, missing.data(), missing.size(), renamed.data(),
                                    renamed.size()),
              1);
    EXPECT_NE(errno, 0);
    // remove returns 1 when no id matches, both for an id never added and for one already removed.
    EXPECT_EQ(remove("{X}"), 1);
    EXPECT_EQ(remove("{D}"), 0);
    EXPECT_EQ(remove("{D}"), 1);
    EXPECT_TRUE(names().empty());
}

TEST_F(KekStorageTest, FoundKekOutlivesRemoval)
{
    ASSERT_EQ(add("{K}", "kept", 9), 0);
    ASSERT_EQ(add("{L}", "also kept", 10), 0);
    ob_kek *kept = find("{K}");
    ob_kek *also = find("{L}");
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(also, nullptr);
    // Empties the list while the test still holds references to both KEKs.
    ob_kek_storage_remove_all(storage_);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(find("{K}"), nullptr);
    // The caller's references keep both KEKs whole and usable.
    EXPECT_EQ(name_of(kept), "kept");
    ob_const_buffer checksum;
    EXPECT_EQ(ob_kek_get_checksum(kept, OB_MODE_XTS, &checksum), 0);
    auto *memory = reinterpret_cast<ob_memory_kek *>(also);
    // A KEK taken out of the list has its link pointing back to itself.
    EXPECT_EQ(memory->link.next, &memory->link); // unlinked
    ob_kek_release(kept);
    // {L} has already gone with remove_all, so nothing matches.
    EXPECT_EQ(remove("{L}"), 1);
    EXPECT_EQ(name_of(also), "also kept");
    ob_kek_release(also);

    // Removing one KEK while the caller holds it, too.
    ASSERT_EQ(add("{M}", "held", 11), 0);
    ob_kek *held = find("{M}");
    EXPECT_EQ(remove("{M}"), 0);
    EXPECT_EQ(ob_kek_key_size(held), 32u);
    ob_kek_release(held);
}

TEST_F(KekStorageTest, RemoveAllLogsEvenWhenEmpty)
{
    ob_kek_storage_remove_all(storage_);
    EXPECT_TRUE(LogCapture::instance().contains("MemoryKEKStorage", OB_LOG_DEBUG, "removed all keys"));
    // The storage is usable again after remove_all, and its destruction empties it.
    ASSERT_EQ(add("{R}", "after"), 0);
    // addref raises the count to 2, so the next release must not destroy the storage.
    ob_kek_storage_addref(storage_);
    ob_kek_storage_release(storage_); // count 2 -> 1: still there
    EXPECT_EQ(contains("{R}"), 1);
    LogCapture::instance().clear();
    ob_kek_storage_release(storage_);
    storage_ = nullptr;
    // Destroying the storage runs the same removal, which logs "removed all keys" exactly once.
    EXPECT_EQ(LogCapture::instance().count("removed all keys"), 1u);
    ob_kek_storage_release(nullptr);
}

TEST_F(KekStorageTest, ExtensionIsCopiedIntoTheKek)
{
    const uint8_t salt[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };
    ob_kek_extension *extension =
        ob_argon2_extension_create(32, OB_ARGON2ID, 19, 262144, 5, 1, { salt, sizeof salt });
    std::vector<uint8_t> id = utf16("{E}"), name = utf16("ext"), key(32, 3);
    ASSERT_EQ(ob_kek_storage_add(storage_, id.data(), id.size(), name.data(), name.size(), 0x470F,
                                 extension, key.data(), key.size()),
              0);
    // The caller's extension is freed immediately. The KEK still reports its salt afterwards, so
    // the storage kept its own copy.
    ob_kek_extension_free(extension);
    ob_kek *kek = ob_kek_storage_find(storage_, id.data(), id.size());
    ASSERT_NE(kek, nullptr);
    EXPECT_EQ(ob_kek_has_argon2_extension(kek), 1);
    EXPECT_EQ(memcmp(ob_kek_get_extension(kek)->salt, salt, sizeof salt), 0);
    ob_kek_release(kek);
}

// add, find, contains, rename, remove, remove_all and for_each from several threads at once.
// Run under ThreadSanitizer and AddressSanitizer this catches races and reference-count faults.
TEST_F(KekStorageTest, ConcurrentUse)
{
    // Eight workers with 150 rounds each. Every id "{t-round}" is unique, so a worker's lookup can
    // only miss when the remover thread has taken {0-1}.
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<bool> stop{ false };
    std::atomic<int> failures{ 0 };

    // A KEK that stays in the storage the whole time: its lookups must always succeed.
    ASSERT_EQ(add("{STABLE}", "stable", 0x55), 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                std::string id = "{" + std::to_string(t) + "-" + std::to_string(round) + "}";
                if (add(id, "k" + std::to_string(t), (uint8_t)t) != 0)
                    failures++;
                ob_kek *kek = find(id);
                if (kek != nullptr) {
                    // The KEK stays usable while held, whatever other threads do.
                    ob_const_buffer checksum;
                    if (ob_kek_get_checksum(kek, OB_MODE_XTS, &checksum) != 0)
                        failures++;
                    // Each worker keys its KEKs with key_byte t, so a found KEK with a different
                    // first byte belongs to another id.
                    if (reinterpret_cast<ob_memory_kek *>(kek)->key[0] != (uint8_t)t)
                        failures++;
                    ob_kek_release(kek);
                }
                std::vector<uint8_t> id_bytes = utf16(id), renamed = utf16("r" + std::to_string(t));
                // The rename's result is ignored, because {0-1} may already have been taken by the
                // remover.
                ob_kek_storage_rename(storage_, id_bytes.data(), id_bytes.size(), renamed.data(),
                                      renamed.size());
                // Removing only even rounds leaves 75 keys per worker.
                if (round % 2 == 0)
                    remove(id);
                ob_kek *stable = find("{STABLE}");
                if (stable == nullptr || name_of(stable) != "stable")
                    failures++;
                ob_kek_release(stable);
            }
        });
    }
    // Readers walking the list and a thread emptying everything but the stable key now and then.
    threads.emplace_back([&] {
        // Runs until the workers finish and stop is set.
        while (!stop) {
            std::vector<std::string> all = names();
            (void)all;
            contains("{STABLE}");
        }
    });
    // Repeatedly removes {0-1}, which may not exist yet or may already be gone, so remove fails in
    // most iterations.
    threads.emplace_back([&] {
        while (!stop) {
            std::vector<uint8_t> id = utf16("{0-1}");
            ob_kek_storage_remove(storage_, id.data(), id.size());
            std::this_thread::yield();
        }
    });
    // The workers are joined before stop is set, so the reader and the remover run for the whole
    // of the workers' lifetime. threads[kThreads] is the reader and threads[kThreads + 1] is the
    // remover.
    for (int t = 0; t < kThreads; t++)
        threads[(size_t)t].join();
    stop = true;
    threads[kThreads].join();
    threads[kThreads + 1].join();
    EXPECT_EQ(failures.load(), 0);

    // Every odd round's key is still there, but {0-1}, which the remover takes at some point.
    remove("{0-1}");
    std::vector<std::string> left = names();
    // 1 stable key + 8 * (150 / 2) = 601 odd-round keys, minus {0-1}, gives 600.
    size_t expected = 1 + kThreads * (kRounds / 2) - 1;
    EXPECT_EQ(left.size(), expected);

    // Concurrent remove_all against adds: afterwards the storage is consistent and empty.
    std::vector<std::thread> emptiers;
    for (int t = 0; t < 4; t++) {
        emptiers.emplace_back([&, t] {
            for (int round = 0; round < 100; round++) {
                add("{E" + std::to_string(t) + "}", "e");
                if (round % 10 == 0)
                    ob_kek_storage_remove_all(storage_);
                // Another thread's remove_all can run between this thread's add and its find, so
                // the find can return null here.
                ob_kek_release(find("{E" + std::to_string(t) + "}"));
            }
        });
    }
    for (std::thread &thread : emptiers)
        thread.join();
    // Adds that ran after each thread's last remove_all can still be present, so a final
    // remove_all empties the storage before the check.
    ob_kek_storage_remove_all(storage_);
    EXPECT_TRUE(names().empty());
}

} // namespace

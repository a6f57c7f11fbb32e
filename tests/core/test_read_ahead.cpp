// Reading a file ahead of its consumer, with and without the reading thread, over real files:
// plain ones, and encrypted ones through their sector layer, whose integrity hash is checked
// by the read at the end.
#include <gtest/gtest.h>

#include <algorithm>

#include "container_fixture.h"
#include "ob_encrypted_file.h"
#include "ob_read_ahead.h"
#include "ob_crypto_threads.h"
#include "ob_sector_pool.h"

using namespace ob_test;

namespace {

constexpr size_t kBlock = OB_READ_AHEAD_BLOCK_SIZE;
constexpr size_t kStep = OB_READ_AHEAD_STEP_SIZE;

class ReadAheadTest : public ContainerTest {
protected:
    ob_file_handle *open_plain(const std::string &name)
    {
        ob_file_handle *handle = ob_file_handle_open(factory_, path(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
        EXPECT_NE(handle, nullptr);
        return handle;
    }

    ob_file_handle *open_encrypted(const std::string &name)
    {
        ob_file_handle *encrypted =
            ob_encrypted_file_manager_open_path(manager_, path(name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(encrypted, nullptr) << strerror(errno);
        return encrypted;
    }

    // Everything the reader hands out, with the size of each block; the last result (0 or -1)
    // and errno after it.
    struct Drained {
        Bytes bytes;
        std::vector<size_t> blocks;
        ssize_t end = 1;
        int error = 0;
    };

    static Drained drain(ob_file_handle *source, bool threaded)
    {
        Drained out;
        ob_read_ahead *reader = ob_read_ahead_create(source, threaded ? 1 : 0);
        EXPECT_NE(reader, nullptr);
        if (reader == nullptr)
            return out;
        for (;;) {
            const uint8_t *data = nullptr;
            errno = 0;
            ssize_t count = ob_read_ahead_next(reader, &data);
            if (count <= 0) {
                out.end = count;
                out.error = errno;
                break;
            }
            out.blocks.push_back((size_t)count);
            out.bytes.insert(out.bytes.end(), data, data + count);
        }
        // The end stays the end.
        const uint8_t *data = nullptr;
        EXPECT_EQ(ob_read_ahead_next(reader, &data), out.end);
        ob_read_ahead_destroy(reader);
        return out;
    }

    // The block sizes the reader promises for a file of that size.
    static std::vector<size_t> expected_blocks(size_t size, bool threaded)
    {
        size_t block = threaded ? kBlock : kStep;
        std::vector<size_t> blocks(size / block, block);
        if (size % block != 0)
            blocks.push_back(size % block);
        return blocks;
    }
};

TEST_F(ReadAheadTest, HandsOutTheWholeFileInOrderInWholeBlocks)
{
    const size_t sizes[] = { 0, 1, kStep, kStep + 1, kBlock, kBlock + 1, 3 * kBlock + 4321,
                             9 * kBlock };
    for (size_t size : sizes) {
        Bytes content = pattern_bytes(size, (uint32_t)size + 7);
        write_file(path("f"), content);
        for (bool threaded : { false, true }) {
            SCOPED_TRACE(std::to_string(size) + (threaded ? " threaded" : " alone"));
            ob_file_handle *source = open_plain("f");
            ASSERT_NE(source, nullptr);
            Drained got = drain(source, threaded);
            ob_file_handle_release(source);
            EXPECT_EQ(got.end, 0);
            EXPECT_EQ(got.blocks, expected_blocks(size, threaded));
            EXPECT_TRUE(got.bytes == content);
        }
    }
}

// Through the sector layer the reading thread drives the decryption and the integrity hash;
// the check at the end must happen there and its failure must reach the consumer.
TEST_F(ReadAheadTest, EncryptedSourceIsDecryptedAndItsHashCheckedAtTheEnd)
{
    Bytes id = add_password_key();
    Bytes content = pattern_bytes(5 * kBlock + 777, 3);
    write_file(path("p"), content);
    ASSERT_EQ(encrypt(path("p"), path("c"), id), 0) << strerror(errno);
    Bytes good = read_file(path("c"));

    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "alone");
        ob_file_handle *source = open_encrypted("c");
        ASSERT_NE(source, nullptr);
        Drained got = drain(source, threaded);
        ob_file_handle_release(source);
        EXPECT_EQ(got.end, 0);
        EXPECT_TRUE(got.bytes == content);

        // One flipped bit in the middle of the data: the blocks before the end come out, and
        // the end is the failed check.
        Bytes bad = good;
        bad[4096 + 2 * kBlock + 100] ^= 0x10;
        write_file(path("bad"), bad);
        source = open_encrypted("bad");
        ASSERT_NE(source, nullptr);
        got = drain(source, threaded);
        ob_file_handle_release(source);
        EXPECT_EQ(got.end, -1);
        EXPECT_EQ(got.error, EILSEQ);
        EXPECT_EQ(got.bytes.size(), content.size() - content.size() % kStep);
    }
}

// A whole-step read of a small encrypted file does its few sectors alone: the sector threads
// start only for a file that holds enough sectors to share.
TEST_F(ReadAheadTest, SmallEncryptedFileIsReadWithoutStartingTheSectorThreads)
{
    Bytes id = add_password_key();
    for (size_t size : { (size_t)4096, (size_t)7000, 3 * kStep }) {
        SCOPED_TRACE(size);
        Bytes content = pattern_bytes(size, 9);
        write_file(path("p"), content);
        ASSERT_EQ(encrypt(path("p"), path("c"), id), 0) << strerror(errno);
        ob_file_handle *source = open_encrypted("c");
        ASSERT_NE(source, nullptr);
        Bytes back(kStep);
        ASSERT_EQ(ob_file_handle_read(source, back.data(), back.size(), 0),
                  (ssize_t)std::min(size, kStep));
        EXPECT_TRUE(std::equal(content.begin(), content.begin() + std::min(size, kStep), back.begin()));
        struct stat st;
        ASSERT_EQ(stat(path("c").c_str(), &st), 0);
        ob_encrypted_file *file = ob_encrypted_file_registry_find(st.st_dev, st.st_ino);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->pool != nullptr, size > 8192 && ob_sector_threads() > 1);
        ob_encrypted_file_release(file);
        ob_file_handle_release(source);
    }
}

TEST_F(ReadAheadTest, ReadFailureEndsTheBlocks)
{
    // A folder opened for reading fails its first read (EISDIR).
    ob_file_handle *folder = ob_file_handle_open(factory_, folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    ASSERT_NE(folder, nullptr);
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "threaded" : "alone");
        Drained got = drain(folder, threaded);
        EXPECT_EQ(got.end, -1);
        EXPECT_EQ(got.error, EISDIR);
        EXPECT_TRUE(got.blocks.empty());
    }
    ob_file_handle_release(folder);
}

// A consumer that stops early (an error, a cancel) ends the reader wherever it is: waiting for
// room, or reading.
TEST_F(ReadAheadTest, StoppingEarlyEndsTheReader)
{
    write_file(path("big"), pattern_bytes(40 * kBlock, 5));
    ob_file_handle *source = open_plain("big");
    ASSERT_NE(source, nullptr);
    for (int taken : { 0, 1, 2, 7 }) {
        SCOPED_TRACE(taken);
        ob_read_ahead *reader = ob_read_ahead_create(source, 1);
        ASSERT_NE(reader, nullptr);
        for (int i = 0; i < taken; i++) {
            const uint8_t *data = nullptr;
            ASSERT_EQ(ob_read_ahead_next(reader, &data), (ssize_t)kBlock);
        }
        ob_read_ahead_destroy(reader);
    }
    ob_file_handle_release(source);
}

} // namespace

// Sector work shared between threads: the stored bytes, the integrity hash and the errors must
// not depend on how many threads a file uses. Files are written and read through the sector
// layer with DEKs of one, two and eight lanes (the file uses as many threads as its DEK has
// lanes), over the same key and header, and compared byte for byte; the pool itself is
// checked against lane 0 alone over many calls in a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "container_fixture.h"
#include "ob_dek.h"
#include "ob_crypto_threads.h"
#include "ob_sector_pool.h"
#include "python_oracle.h"

using namespace ob_test;

namespace {

constexpr size_t kStep = OB_ENCRYPTED_FILE_STEP_SIZE;

Bytes slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + (long)from, b.begin() + (long)to);
}

// A sector layer over one stored file, with a DEK of a chosen number of lanes.
class Layer {
public:
    Layer(const std::string &path, const Bytes &key, int mode, unsigned lanes, int hash_mode,
          const Bytes *new_header = nullptr)
    {
        int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_NE(descriptor, -1);
        struct stat st;
        EXPECT_EQ(fstat(descriptor, &st), 0);
        ob_file_handle *plain = plain_file_handle_create(descriptor, 1);
        auto *header = (ob_encrypted_file_header *)calloc(1, sizeof(ob_encrypted_file_header));
        if (new_header != nullptr) {
            memcpy(header->bytes, new_header->data(), 4096);
            EXPECT_EQ(ob_file_handle_write(plain, header->bytes, 4096, 0), 4096);
        } else {
            EXPECT_EQ(ob_file_handle_read(plain, header->bytes, 4096, 0), 4096);
        }
        ob_dek *dek = ob_dek_create_lanes(OB_CIPHER_AES, mode, key.data(), key.size(), lanes);
        EXPECT_NE(dek, nullptr);
        EXPECT_EQ(ob_dek_get_lanes(dek), lanes);
        file_ = ob_encrypted_file_create(header, dek, st.st_dev, st.st_ino, hash_mode);
        EXPECT_NE(file_, nullptr);
        handle_ = encrypted_file_handle_create(file_, plain);
        EXPECT_NE(handle_, nullptr);
    }
    ~Layer() { ob_file_handle_release(handle_); }

    ssize_t write(const Bytes &bytes, off_t offset)
    {
        return ob_file_handle_write(handle_, bytes.data(), bytes.size(), offset);
    }
    ssize_t read(Bytes &out, size_t length, off_t offset)
    {
        out.resize(length);
        ssize_t got = ob_file_handle_read(handle_, out.data(), length, offset);
        out.resize(got > 0 ? (size_t)got : 0);
        return got;
    }
    int truncate(off_t size) { return ob_file_handle_truncate(handle_, size); }
    int flush() { return ob_file_handle_flush(handle_); }
    ob_encrypted_file *file() const { return file_; }

    // Reads the whole plain content the way the manager's copy does, in steps from 0 until a
    // read returns 0; the last read's result is kept (-1 when the verification fails).
    ssize_t read_all(Bytes &content, size_t step = kStep)
    {
        content.clear();
        Bytes chunk;
        for (;;) {
            ssize_t got = read(chunk, step, (off_t)content.size());
            if (got <= 0)
                return got;
            content.insert(content.end(), chunk.begin(), chunk.end());
        }
    }

private:
    ob_encrypted_file *file_ = nullptr;
    ob_file_handle *handle_ = nullptr;
};

using Case = std::tuple<int, int>; // mode, header variant

class SharedSectorTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ob_register_botan_providers();
        char pattern[] = "/tmp/ob_shared_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        mode_ = std::get<0>(GetParam());
        variant_ = std::get<1>(GetParam());
        key_ = pattern_bytes(mode_ == OB_MODE_XTS ? 64 : 32, 77);
        // One header for every file, with a base IV that makes CBC sectors differ from XTS.
        ob_encrypted_file_header *header = ob_encrypted_file_header_create((uint32_t)variant_);
        ASSERT_NE(header, nullptr);
        Bytes id = utf16("{id}"), name = utf16("name"), wrapped(72, 1), checksum(8, 2);
        ob_dek_info info = { wrapped.data(), wrapped.size(), key_.size(), id.data(), id.size(),
                             name.data(), name.size(), checksum.data(), checksum.size(), 1, mode_,
                             nullptr };
        ASSERT_EQ(ob_encrypted_file_header_set_dek_info(header, &info), 0);
        Bytes base = pattern_bytes(16, 5);
        memcpy(header->bytes + 168, base.data(), 16);
        header_.assign(header->bytes, header->bytes + 4096);
        ob_encrypted_file_header_destroy(header);
        LogCapture::instance().clear();
    }

    void TearDown() override
    {
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    std::string path(const std::string &name) const { return folder_ + "/" + name; }
    bool hashed() const { return variant_ == 5; }
    int write_hash_mode() const { return hashed() ? OB_HASH_COMPUTE : OB_HASH_NONE; }
    int read_hash_mode() const { return hashed() ? OB_HASH_VERIFY : OB_HASH_NONE; }

    // The stored bytes, with the per-file random integrity key and MAC blanked.
    Bytes comparable(const std::string &file) const
    {
        Bytes stored = read_file(file);
        if (hashed() && stored.size() >= 4096)
            std::fill(stored.begin() + 3496, stored.begin() + 3560, 0);
        return stored;
    }

    void expect_mac_verifies(const std::string &file)
    {
        Bytes stored = read_file(file);
        std::string mac = python(kStoredMacScript, { hex(key_), file, mode_ == OB_MODE_XTS ? "xts" : "cbc" });
        EXPECT_EQ(mac.substr(0, 64), hex(slice(stored, 3528, 3560))) << file;
    }

    std::string folder_;
    int mode_ = OB_MODE_XTS;
    int variant_ = 2;
    Bytes key_;
    Bytes header_;
};

INSTANTIATE_TEST_SUITE_P(ModesAndVariants, SharedSectorTest,
                         ::testing::Combine(::testing::Values(OB_MODE_XTS, OB_MODE_CBC),
                                            ::testing::Values(2, 5)),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(std::get<0>(info.param) == OB_MODE_XTS ? "XTS" : "CBC")
                                    + "_variant" + std::to_string(std::get<1>(info.param));
                         });

const unsigned kLaneCounts[] = { 1, 2, 8 };

TEST_P(SharedSectorTest, CopyStepsStoreTheSameBytesWithAnyNumberOfThreads)
{
    // Whole steps as the manager writes them, then a short last one: a few bytes, most of a step
    // (its end, and the tail, inside the step's second half), and just above and below the size
    // a step must have to be shared.
    for (size_t size : { 5 * kStep + 777, 2 * kStep + 100000, 2 * kStep + 16 * 512,
                         2 * kStep + 15 * 512 + 1 }) {
        SCOPED_TRACE(size);
        Bytes plain = pattern_bytes(size, (uint32_t)size);
        Bytes reference;
        for (unsigned lanes : kLaneCounts) {
            SCOPED_TRACE(lanes);
            std::string file = path("copy" + std::to_string(lanes));
            unlink(file.c_str());
            {
                Layer layer(file, key_, mode_, lanes, write_hash_mode(), &header_);
                for (size_t offset = 0; offset < size; offset += kStep) {
                    size_t n = std::min(kStep, size - offset);
                    ASSERT_EQ(layer.write(slice(plain, offset, offset + n), (off_t)offset), (ssize_t)n);
                }
            } // released: flushed
            Bytes stored = comparable(file);
            ASSERT_EQ(stored.size(), 4096 + size);
            if (reference.empty())
                reference = stored;
            else
                EXPECT_TRUE(stored == reference) << "stored bytes differ from one thread's";
            if (hashed())
                expect_mac_verifies(file);
            // Every writer's file reads back, verified, with any number of threads.
            for (unsigned reader : kLaneCounts) {
                SCOPED_TRACE(reader);
                Layer layer(file, key_, mode_, reader, read_hash_mode());
                Bytes content;
                EXPECT_EQ(layer.read_all(content), 0);
                EXPECT_TRUE(content == plain);
                EXPECT_EQ(layer.file()->hash_mode, OB_HASH_NONE);
            }
        }
    }
}

TEST_P(SharedSectorTest, IrregularWritesStoreTheSameBytesWithAnyNumberOfThreads)
{
    // An integrity hash needs the data written once in order, each write but the last ending on
    // a sector boundary; a file without one also takes rewrites, appends at an unaligned end,
    // unaligned starts and truncation.
    Bytes plain = pattern_bytes(700000, 9);
    struct Write {
        size_t from, to;
    };
    const std::vector<Write> writes =
        hashed() ? std::vector<Write>{ { 0, 8192 }, { 8192, 8192 + kStep },
                                       { 8192 + kStep, 8192 + kStep + 300 * 512 },
                                       { 8192 + kStep + 300 * 512, 640000 }, { 640000, 641000 } }
                 : std::vector<Write>{ { 0, 70000 }, { 70000, 300001 }, { 1000, 200000 },
                                       { 300001, 650000 }, { 123, 124 }, { 649999, 700000 } };
    Bytes reference;
    for (unsigned lanes : kLaneCounts) {
        SCOPED_TRACE(lanes);
        std::string file = path("irregular" + std::to_string(lanes));
        Bytes expected;
        {
            Layer layer(file, key_, mode_, lanes, write_hash_mode(), &header_);
            for (const Write &w : writes) {
                ASSERT_EQ(layer.write(slice(plain, w.from, w.to), (off_t)w.from), (ssize_t)(w.to - w.from));
                if (expected.size() < w.to)
                    expected.resize(w.to);
                std::copy(plain.begin() + (long)w.from, plain.begin() + (long)w.to,
                          expected.begin() + (long)w.from);
            }
            if (!hashed()) {
                ASSERT_EQ(layer.truncate(500003), 0);
                ASSERT_EQ(layer.truncate(520000), 0); // grows with zeros
                expected.resize(500003);
                expected.resize(520000, 0);
            }
            ASSERT_EQ(layer.flush(), 0);
            Bytes content;
            EXPECT_EQ(layer.read_all(content, 100000), 0);
            EXPECT_TRUE(content == expected);
        }
        Bytes stored = comparable(file);
        ASSERT_EQ(stored.size(), 4096 + expected.size());
        if (reference.empty())
            reference = stored;
        else
            EXPECT_TRUE(stored == reference) << "stored bytes differ from one thread's";
        if (hashed())
            expect_mac_verifies(file);
        // Reads at odd offsets and lengths, with any number of threads.
        Layer layer(file, key_, mode_, lanes, OB_HASH_NONE);
        for (auto [offset, length] : std::vector<std::pair<size_t, size_t>>{
                 { 0, 700000 }, { 1, 130047 }, { 511, 140000 }, { 8192, 8192 }, { 300000, 400000 },
                 { expected.size() - 10, 1000 }, { expected.size(), 10 }, { expected.size() + 4096, 10 } }) {
            SCOPED_TRACE(offset);
            Bytes got;
            layer.read(got, length, (off_t)offset);
            size_t end = std::min(expected.size(), offset + length);
            EXPECT_TRUE(got == (offset < end ? slice(expected, offset, end) : Bytes()));
        }
    }
}

TEST_P(SharedSectorTest, ReadsOfSeveralStepsMatchStepByStepReads)
{
    // A copy reads ahead several steps per call; the workers may still decrypt one step's last
    // piece while the next step is read. Every such read must give the bytes that step-by-step
    // reads give, and a file with an integrity hash must verify at the end, also when the reads
    // go on at an unaligned offset or the end of the file falls inside a read.
    const size_t size = 9 * kStep + 1234;
    Bytes plain = pattern_bytes(size, 31);
    std::string file = path("blocks");
    {
        Layer layer(file, key_, mode_, 8, write_hash_mode(), &header_);
        for (size_t offset = 0; offset < size; offset += kStep) {
            size_t n = std::min(kStep, size - offset);
            ASSERT_EQ(layer.write(slice(plain, offset, offset + n), (off_t)offset), (ssize_t)n);
        }
    }
    for (size_t block : { 4 * kStep, 4 * kStep + 3 * 512, 4 * kStep + 100, 2 * kStep + 511 }) {
        SCOPED_TRACE(block);
        for (unsigned lanes : kLaneCounts) {
            SCOPED_TRACE(lanes);
            Layer layer(file, key_, mode_, lanes, read_hash_mode());
            Bytes content;
            EXPECT_EQ(layer.read_all(content, block), 0);
            EXPECT_TRUE(content == plain);
            EXPECT_EQ(layer.file()->hash_mode, OB_HASH_NONE);
        }
    }
    if (!hashed())
        return;
    // A changed byte in a later step of a block fails the verification at the end, with all
    // the bytes read before it.
    Bytes stored = read_file(file);
    Bytes changed = stored;
    changed[4096 + 6 * kStep + 1000] ^= 0x40;
    write_file(file, changed);
    for (unsigned lanes : kLaneCounts) {
        SCOPED_TRACE(lanes);
        Layer layer(file, key_, mode_, lanes, OB_HASH_VERIFY);
        Bytes content;
        errno = 0;
        EXPECT_EQ(layer.read_all(content, 4 * kStep), -1);
        EXPECT_EQ(errno, EILSEQ);
        EXPECT_EQ(content.size(), size);
        EXPECT_TRUE(slice(content, 0, 6 * kStep) == slice(plain, 0, 6 * kStep));
    }
    write_file(file, stored);
}

// Only files with an integrity hash are verified.
class HashedSharedSectorTest : public SharedSectorTest {};
INSTANTIATE_TEST_SUITE_P(Modes, HashedSharedSectorTest,
                         ::testing::Combine(::testing::Values(OB_MODE_XTS, OB_MODE_CBC),
                                            ::testing::Values(5)),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(std::get<0>(info.param) == OB_MODE_XTS ? "XTS" : "CBC");
                         });

TEST_P(HashedSharedSectorTest, TamperingAndGapsFailAsWithOneThread)
{
    Bytes plain = pattern_bytes(3 * kStep + 100, 21);
    std::string file = path("hashed");
    {
        Layer layer(file, key_, mode_, 8, OB_HASH_COMPUTE, &header_);
        for (size_t offset = 0; offset < plain.size(); offset += kStep) {
            size_t n = std::min(kStep, plain.size() - offset);
            ASSERT_EQ(layer.write(slice(plain, offset, offset + n), (off_t)offset), (ssize_t)n);
        }
    }
    Bytes stored = read_file(file);
    for (size_t position : { (size_t)4096, (size_t)4096 + kStep + 7, stored.size() - 1, (size_t)3600, (size_t)0 }) {
        SCOPED_TRACE(position);
        Bytes changed = stored;
        changed[position] ^= 0x01;
        write_file(file, changed);
        for (unsigned lanes : kLaneCounts) {
            SCOPED_TRACE(lanes);
            LogCapture::instance().clear();
            Layer layer(file, key_, mode_, lanes, OB_HASH_VERIFY);
            Bytes content;
            errno = 0;
            EXPECT_EQ(layer.read_all(content), -1);
            EXPECT_EQ(errno, EILSEQ);
            EXPECT_EQ(content.size(), plain.size());
            EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileHash", OB_LOG_INFO,
                                                        "integrity hash is corrupt"));
        }
    }
    write_file(file, stored);
    for (unsigned lanes : kLaneCounts) {
        SCOPED_TRACE(lanes);
        // A large read that skips ahead fails before it decrypts anything.
        LogCapture::instance().clear();
        Layer layer(file, key_, mode_, lanes, OB_HASH_VERIFY);
        Bytes got;
        errno = 0;
        EXPECT_EQ(layer.read(got, kStep, 1024), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileHash", OB_LOG_ERROR,
                                                    "could not update integrity hash"));
        // Reading again from the start, with re-read bytes skipped, still verifies.
        EXPECT_EQ(layer.read(got, 100000, 0), 100000);
        EXPECT_EQ(layer.read(got, kStep, 50000), (ssize_t)kStep);
        Bytes content;
        EXPECT_EQ(layer.read_all(content), 0);
        EXPECT_TRUE(content == plain);
    }
}

// XTS tweak of a sector: its number, little-endian.
void tweak_of(const void *, uint64_t sector, uint8_t iv[16])
{
    memset(iv, 0, 16);
    for (int i = 0; i < 8; i++)
        iv[i] = (uint8_t)(sector >> (8 * i));
}

TEST(SectorPool, CallsInARowMatchLaneZeroAlone)
{
    ob_register_botan_providers();
    Bytes key = pattern_bytes(64, 3);
    ob_dek *dek = ob_dek_create_lanes(OB_CIPHER_AES, OB_MODE_XTS, key.data(), key.size(), 8);
    ASSERT_NE(dek, nullptr);
    ASSERT_EQ(ob_dek_get_lanes(dek), 8u);
    ob_sector_pool *pool = ob_sector_pool_create(dek, 8);
    ASSERT_NE(pool, nullptr);
    Bytes source = pattern_bytes(256 * 512, 4);
    Bytes out(256 * 512), expected(256 * 512);
    uint8_t iv[16];
    // Many calls in a row with every kind of size, so that workers that come late to a call
    // meet the next one.
    const size_t counts[] = { 1, 2, 7, 8, 9, 16, 63, 254, 256 };
    for (int round = 0; round < 300; round++) {
        size_t count = counts[round % 9];
        size_t copied = round % 3 == 0 ? 0 : round % 3 == 1 ? count / 2 : count;
        int direction = round % 2 == 0 ? OB_ENCRYPT : OB_DECRYPT;
        uint64_t first = (uint64_t)round * 1000;
        std::copy(source.begin(), source.end(), expected.begin());
        std::fill(out.begin(), out.end(), 0);
        std::copy(source.begin() + (long)copied * 512, source.end(), out.begin() + (long)copied * 512);
        for (size_t i = 0; i < count; i++) {
            tweak_of(nullptr, first + i, iv);
            ssize_t done = direction == OB_ENCRYPT
                               ? ob_dek_encrypt(dek, expected.data() + i * 512, 512, iv, 16)
                               : ob_dek_decrypt(dek, expected.data() + i * 512, 512, iv, 16);
            ASSERT_EQ(done, 512);
        }
        ASSERT_EQ(ob_sector_pool_crypt(pool, direction, out.data(), source.data(), copied, count,
                                       first, tweak_of, nullptr),
                  0);
        ASSERT_TRUE(slice(out, 0, count * 512) == slice(expected, 0, count * 512))
            << "round " << round;
    }
    ob_sector_pool_destroy(pool);

    // One thread asked for, or a DEK of one lane, gives no pool: the caller works alone.
    EXPECT_EQ(ob_sector_pool_create(dek, 1), nullptr);
    ob_dek_destroy(dek);
    dek = ob_dek_create_lanes(OB_CIPHER_AES, OB_MODE_XTS, key.data(), key.size(), 1);
    EXPECT_EQ(ob_sector_pool_create(dek, 8), nullptr);
    EXPECT_EQ(ob_dek_encrypt_lane(dek, 1, out.data(), 512, iv, 16), -1);
    ob_dek_destroy(dek);
}

TEST(SectorPool, HashUpdatesHandedOverInTurnEqualOneUpdate)
{
    ob_register_botan_providers();
    Bytes key = pattern_bytes(64, 8);
    ob_dek *dek = ob_dek_create_lanes(OB_CIPHER_AES, OB_MODE_XTS, key.data(), key.size(), 3);
    ob_sector_pool *pool = ob_sector_pool_create(dek, 3);
    ASSERT_NE(pool, nullptr);
    Bytes data = pattern_bytes(3000000, 5);
    ob_hmac *whole = ob_hmac_create(OB_HMAC_SHA256);
    ob_hmac *pieces = ob_hmac_create(OB_HMAC_SHA256);
    ASSERT_EQ(ob_hmac_set_key(whole, key.data(), 32), 0);
    ASSERT_EQ(ob_hmac_set_key(pieces, key.data(), 32), 0);
    ASSERT_EQ(ob_hmac_update(whole, data.data(), data.size()), 0);
    EXPECT_EQ(ob_sector_pool_hash_wait(pool), 0); // nothing pending
    size_t offset = 0;
    Bytes sectors(64 * 512);
    // Every third update waits for those before it; the others queue behind them.
    for (size_t n = 1, i = 0; offset < data.size(); n = n * 3 + 1, i++) {
        size_t length = std::min(n % 200000 + 1, data.size() - offset);
        if (i % 3 == 0) {
            EXPECT_EQ(ob_sector_pool_hash_wait(pool), 0);
            EXPECT_FALSE(ob_sector_pool_hash_uses(pool, data.data(), data.size()));
        }
        ob_sector_pool_hash_start(pool, pieces, data.data() + offset, length);
        // Sector work meanwhile, as the next step does.
        ASSERT_EQ(ob_sector_pool_crypt(pool, OB_ENCRYPT, sectors.data(), nullptr, 0, 64, offset,
                                       tweak_of, nullptr),
                  0);
        offset += length;
    }
    EXPECT_EQ(ob_sector_pool_hash_wait(pool), 0);
    EXPECT_FALSE(ob_sector_pool_hash_uses(pool, data.data(), data.size()));
    uint8_t a[32], b[32];
    ASSERT_EQ(ob_hmac_final(whole, a), 0);
    ASSERT_EQ(ob_hmac_final(pieces, b), 0);
    EXPECT_EQ(hex(a, 32), hex(b, 32));
    // Destroying the pool with an update handed over waits for it.
    ob_sector_pool_hash_start(pool, pieces, data.data(), data.size());
    ob_sector_pool_destroy(pool);
    ob_hmac_destroy(whole);
    ob_hmac_destroy(pieces);
    ob_dek_destroy(dek);
}

TEST(SectorPool, ThreadCountFollowsTheSettingOrTheProcessors)
{
    unsigned threads = ob_crypto_threads();
    EXPECT_GE(threads, 1u);
    EXPECT_LE(threads, 8u);
    const char *setting = getenv("OB_CRYPTO_THREADS");
    if (setting != nullptr && atoi(setting) >= 1) {
        EXPECT_EQ(threads, std::min(8u, (unsigned)atoi(setting)));
    }
    // The sector work leaves one thread, from three on, to the copy's reader.
    EXPECT_EQ(ob_sector_threads(), threads >= 3 ? threads - 1 : threads);
    // A DEK made the ordinary way has one lane per thread of the sector work.
    Bytes key = pattern_bytes(64, 1);
    ob_register_botan_providers();
    ob_dek *dek = ob_dek_create(OB_CIPHER_AES, OB_MODE_XTS, key.data(), key.size());
    ASSERT_NE(dek, nullptr);
    EXPECT_EQ(ob_dek_get_lanes(dek), ob_sector_threads());
    ob_dek_destroy(dek);
}

} // namespace

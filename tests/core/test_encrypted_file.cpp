// The sector layer over real files with the real Botan providers: the stored layout against
// Python's cryptography (XTS and CBC sectors, the tail record, the integrity HMAC), reads at
// and past the end, appends, partial rewrites, truncation, the registry and the handle table.
#include <gtest/gtest.h>

#include "container_fixture.h"
#include "ob_dek.h"
#include "python_oracle.h"

using namespace ob_test;

namespace {

// Computes the expected body. It zero-pads the plaintext to a multiple of 512 and encrypts each
// 512-byte sector separately. For XTS the tweak is the sector number as 8 little-endian bytes
// followed by 8 zero bytes, and base is ignored. For CBC the IV's low 8 bytes are base[0:8] read
// little-endian plus the sector number, mod 2^64, and its high 8 bytes are base[8:16].
const char *const kSectorsScript = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
mode, key, base = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
data = open(sys.argv[4], 'rb').read()
data += bytes(-len(data) % 512)
out = b''
for n in range(len(data) // 512):
    if mode == 'xts':
        m = modes.XTS(n.to_bytes(8, 'little') + bytes(8))
    else:
        v = (int.from_bytes(base[:8], 'little') + n) % 2**64
        m = modes.CBC(v.to_bytes(8, 'little') + base[8:16])
    e = Cipher(algorithms.AES(key), m).encryptor()
    out += e.update(data[n * 512:(n + 1) * 512]) + e.finalize()
print(out.hex())
)";

// Copies the half-open range [from, to) of b.
Bytes slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + (long)from, b.begin() + (long)to);
}

class SectorTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ob_register_botan_providers();
        char pattern[] = "/tmp/ob_sectors_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/file";
        mode_ = GetParam();
        // XTS needs two AES-256 keys (64 bytes); CBC takes a single 32-byte key.
        key_ = pattern_bytes(mode_ == OB_MODE_XTS ? 64 : 32, 42);
        // Cleared so each test's log checks see only its own messages.
        LogCapture::instance().clear();
    }

    void TearDown() override
    {
        // The layer is released first so its flush reaches the file before the folder is deleted.
        close_layer();
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Opens the stored file through a new sector layer: a new header when the file is new,
    // else the header on disk.
    void open_layer(int variant = 2, int hash_mode = OB_HASH_NONE, const uint8_t *base_iv = nullptr)
    {
        close_layer();
        ob_encrypted_file_header *header;
        // O_CREAT makes the first open produce an empty file, and st_size == 0 then selects the
        // new-header path.
        int descriptor = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(descriptor, -1);
        struct stat st;
        ASSERT_EQ(fstat(descriptor, &st), 0);
        ob_file_handle *plain = plain_file_handle_create(descriptor, 1);
        if (st.st_size == 0) {
            header = ob_encrypted_file_header_create((uint32_t)variant);
            ASSERT_NE(header, nullptr);
            // The key used for sectors comes from key_ through ob_dek_create below, not from these
            // DEK info bytes.
            Bytes id = utf16("{id}"), name = utf16("name"), wrapped(72, 1), checksum(8, 2);
            ob_dek_info info = { wrapped.data(), wrapped.size(), key_.size(), id.data(), id.size(),
                                 name.data(), name.size(), checksum.data(), checksum.size(), 1, mode_,
                                 nullptr };
            ASSERT_EQ(ob_encrypted_file_header_set_dek_info(header, &info), 0);
            // The base IV is stored at header bytes 168..183. expect_stored reads it back from
            // there.
            if (base_iv != nullptr)
                memcpy(header->bytes + 168, base_iv, 16);
            // The header takes the first 4096 bytes; sector data starts at offset 4096.
            ASSERT_EQ(ob_file_handle_write(plain, header->bytes, 4096, 0), 4096);
        } else {
            header = (ob_encrypted_file_header *)calloc(1, sizeof *header);
            ASSERT_EQ(ob_file_handle_read(plain, header->bytes, 4096, 0), 4096);
        }
        ob_dek *dek = ob_dek_create(OB_CIPHER_AES, mode_, key_.data(), key_.size());
        ASSERT_NE(dek, nullptr);
        // Device and inode identify the file; the registry tests look objects up by this pair.
        file_ = ob_encrypted_file_create(header, dek, st.st_dev, st.st_ino, hash_mode);
        ASSERT_NE(file_, nullptr);
        handle_ = encrypted_file_handle_create(file_, plain);
        ASSERT_NE(handle_, nullptr);
    }

    void close_layer()
    {
        // file_ is only forgotten here. It must not be used after the handle has been released.
        ob_file_handle_release(handle_); // flushes
        handle_ = nullptr;
        file_ = nullptr;
    }

    ssize_t write_at(const Bytes &bytes, off_t offset)
    {
        return ob_file_handle_write(handle_, bytes.data(), bytes.size(), offset);
    }

    Bytes read_at(size_t length, off_t offset)
    {
        Bytes out(length);
        ssize_t got = ob_file_handle_read(handle_, out.data(), length, offset);
        // A failed read returns the single byte 0xEE, so it can never equal the empty result of a
        // read at the end.
        if (got < 0)
            return Bytes{ 0xEE };
        out.resize((size_t)got);
        return out;
    }

    // The ciphertext of every sector of plain (last sector zero-padded), by Python.
    Bytes expected_sectors(const Bytes &plain, const Bytes &base_iv = Bytes(16, 0))
    {
        std::string plain_path = folder_ + "/plain.bin";
        write_file(plain_path, plain);
        // The base IV defaults to zeros, which suits XTS since the script ignores it there.
        return unhex(python(kSectorsScript, { mode_ == OB_MODE_XTS ? "xts" : "cbc", hex(key_), hex(base_iv),
                                              plain_path }));
    }

    // Checks the stored file against an independent encryption of plain.
    void expect_stored(const Bytes &plain)
    {
        Bytes stored = read_file(path_);
        // The body on disk is exactly as long as the plaintext: a partial last sector is stored
        // cut to length.
        ASSERT_EQ(stored.size(), 4096 + plain.size());
        // Uses the base IV from the stored header, so CBC is checked against whatever IV the layer
        // recorded.
        Bytes sectors = expected_sectors(plain, slice(stored, 168, 184));
        EXPECT_EQ(slice(stored, 4096, stored.size()), slice(sectors, 0, plain.size()));
        if (plain.size() % 512 != 0) {
            // When the size is not a multiple of 512, the header holds a tail record: the offset
            // of the last sector as le64 at 3568, the padding length as le32 at 3576, and that
            // sector's full 512-byte ciphertext at 3584..4095. For example, 1000 bytes give offset
            // 512 and padding 24.
            size_t last = plain.size() - plain.size() % 512;
            EXPECT_EQ(le64(stored, 3568), (int64_t)last);
            EXPECT_EQ(le32(stored, 3576), 512 - plain.size() % 512);
            EXPECT_EQ(slice(stored, 3584, 4096), slice(sectors, last, last + 512));
        }
    }

    std::string folder_, path_;
    int mode_ = OB_MODE_XTS;
    Bytes key_;
    ob_encrypted_file *file_ = nullptr;
    ob_file_handle *handle_ = nullptr;
};

// Runs every SectorTest once for XTS and once for CBC, naming each run after its mode.
INSTANTIATE_TEST_SUITE_P(Modes, SectorTest, ::testing::Values(OB_MODE_XTS, OB_MODE_CBC),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == OB_MODE_XTS ? std::string("XTS") : std::string("CBC");
                         });

TEST_P(SectorTest, ThousandBytesStoreOneSectorAndATail)
{
    open_layer();
    Bytes plain = pattern_bytes(1000, 3);
    ASSERT_EQ(write_at(plain, 0), 1000);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    expect_stored(plain);
    Bytes stored = read_file(path_);
    EXPECT_EQ(le64(stored, 3568), 512);
    // 1000 = 512 + 488, so the tail sector lacks 512 − 488 = 24 bytes.
    EXPECT_EQ(le32(stored, 3576), 24u);
    EXPECT_EQ(read_at(1000, 0), plain);
    struct stat st;
    ASSERT_EQ(ob_file_handle_fgetattr(handle_, &st), 0);
    // The reported size is the plaintext length, not the 5096 bytes on disk.
    EXPECT_EQ(st.st_size, 1000);

    // Reopened from disk, the file reads the same.
    open_layer();
    EXPECT_EQ(read_at(4000, 0), plain);
}

TEST_P(SectorTest, CbcIvWrapsAroundAndXtsIgnoresTheBaseIv)
{
    uint8_t base[16];
    // The sector counter for sector 0 is 2^64 − 1, so the Python script's mod 2^64 wraps sector 1
    // to 0.
    memset(base, 0xFF, 8); // sector 1 wraps to 0
    for (int i = 8; i < 16; i++)
        base[i] = (uint8_t)i;
    open_layer(2, OB_HASH_NONE, base);
    // 1536 bytes is three whole sectors, so there is no tail record.
    Bytes plain = pattern_bytes(1536, 4);
    ASSERT_EQ(write_at(plain, 0), 1536);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    expect_stored(plain);
}

TEST_P(SectorTest, ReadsAtAndPastTheEnd)
{
    open_layer();
    Bytes plain = pattern_bytes(1000, 5);
    ASSERT_EQ(write_at(plain, 0), 1000);
    EXPECT_EQ(read_at(100, 1000), Bytes());
    // Offsets 1000..1023 lie inside the stored last sector (512..1023) but past the size, and must
    // read as empty.
    EXPECT_EQ(read_at(100, 1010), Bytes()); // inside the stored partial sector, past the end
    EXPECT_EQ(read_at(100, 1023), Bytes());
    EXPECT_EQ(read_at(100, 5000), Bytes());
    // A read that crosses the end is shortened: 100 bytes requested at 990 give 10.
    EXPECT_EQ(read_at(100, 990), slice(plain, 990, 1000));
    EXPECT_EQ(read_at(300, 300), slice(plain, 300, 600));
    EXPECT_EQ(ob_file_handle_read(handle_, nullptr, 0, 0), 0);
}

TEST_P(SectorTest, AppendingAtAnUnalignedEndRewritesTheTail)
{
    open_layer();
    Bytes plain = pattern_bytes(1000, 6);
    ASSERT_EQ(write_at(plain, 0), 1000);
    Bytes more = pattern_bytes(500, 7);
    // 1500 = 1024 + 476, so the tail moves to offset 1024 with padding 512 − 476 = 36.
    ASSERT_EQ(write_at(more, 1000), 500);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    plain.insert(plain.end(), more.begin(), more.end());
    expect_stored(plain);
    Bytes stored = read_file(path_);
    EXPECT_EQ(le64(stored, 3568), 1024);
    EXPECT_EQ(le32(stored, 3576), 36u);
    EXPECT_EQ(read_at(2000, 0), plain);

    // Filling up to a sector boundary stores the whole sector; the tail is no longer read.
    Bytes fill = pattern_bytes(36, 8);
    ASSERT_EQ(write_at(fill, 1500), 36);
    plain.insert(plain.end(), fill.begin(), fill.end());
    EXPECT_EQ(read_file(path_).size(), 4096u + 1536);
    EXPECT_EQ(read_at(2000, 0), plain);
}

TEST_P(SectorTest, RewritingInsideThePartialTailKeepsTheSize)
{
    open_layer();
    Bytes plain = pattern_bytes(1000, 9);
    ASSERT_EQ(write_at(plain, 0), 1000);
    Bytes patch = pattern_bytes(10, 10);
    // Bytes 600..609 fall inside the tail sector 512..1023; the size must stay 1000.
    ASSERT_EQ(write_at(patch, 600), 10);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    std::copy(patch.begin(), patch.end(), plain.begin() + 600);
    expect_stored(plain);
    EXPECT_EQ(read_at(2000, 0), plain);
    // An aligned rewrite in the middle keeps everything after it.
    Bytes middle = pattern_bytes(512, 11);
    // Rewrites sector 0 alone. The tail sector and size must be kept.
    ASSERT_EQ(write_at(middle, 0), 512);
    std::copy(middle.begin(), middle.end(), plain.begin());
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    expect_stored(plain);
}

TEST_P(SectorTest, UnalignedWriteBeyondTheEndFails)
{
    open_layer();
    ASSERT_EQ(write_at(pattern_bytes(1000, 12), 0), 1000);
    // The file is 1000 bytes, so writing at 2000 would leave a gap; it returns -1.
    EXPECT_EQ(write_at(pattern_bytes(10, 13), 2000), -1);
    EXPECT_NE(errno, 0);
    // The stored file stays 4096 + 1000 bytes, so the failed write changed nothing.
    EXPECT_EQ(read_file(path_).size(), 5096u);
}

TEST_P(SectorTest, Truncation)
{
    open_layer();
    Bytes plain = pattern_bytes(1000, 14);
    ASSERT_EQ(write_at(plain, 0), 1000);
    // Truncating to the current size is a no-op.
    ASSERT_EQ(ob_file_handle_truncate(handle_, 1000), 0);
    ASSERT_EQ(ob_file_handle_truncate(handle_, 100), 0);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    Bytes stored = read_file(path_);
    EXPECT_EQ(stored.size(), 4196u);
    EXPECT_EQ(le64(stored, 3568), 0);
    // At 100 bytes there is no whole sector, so the tail offset is 0 and the padding is 512 − 100
    // = 412.
    EXPECT_EQ(le32(stored, 3576), 412u);
    EXPECT_EQ(read_at(2000, 0), slice(plain, 0, 100));
    expect_stored(slice(plain, 0, 100));

    ASSERT_EQ(write_at(slice(plain, 100, 1000), 100), 900);
    // Growing to 2048 zero-fills from 1000 to 2048, giving four whole sectors.
    ASSERT_EQ(ob_file_handle_truncate(handle_, 2048), 0);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    Bytes grown = plain;
    grown.resize(2048, 0);
    EXPECT_EQ(read_file(path_).size(), 4096u + 2048);
    EXPECT_EQ(read_at(4000, 0), grown);
    expect_stored(grown);

    // 300007 = 585 × 512 + 487, so the grown file ends in a tail with padding 25.
    ASSERT_EQ(ob_file_handle_truncate(handle_, 300000 + 7), 0);
    grown.resize(300007, 0);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    expect_stored(grown);

    ASSERT_EQ(ob_file_handle_truncate(handle_, 1024), 0);
    EXPECT_EQ(read_file(path_).size(), 4096u + 1024);
    ASSERT_EQ(ob_file_handle_truncate(handle_, 0), 0);
    EXPECT_EQ(read_file(path_).size(), 4096u);
    EXPECT_EQ(read_at(10, 0), Bytes());
}

TEST_P(SectorTest, AlignedSizesLeaveTheTailRecordAlone)
{
    open_layer();
    ASSERT_EQ(write_at(pattern_bytes(1024, 15), 0), 1024);
    ASSERT_EQ(ob_file_handle_flush(handle_), 0);
    Bytes stored = read_file(path_);
    // A 1024-byte file is two whole sectors. Header bytes 3568..4095 (528 bytes) must still be
    // zero.
    EXPECT_EQ(slice(stored, 3568, 4096), Bytes(528, 0));
}

TEST_P(SectorTest, DisagreeingTailRecordIsLoggedButUsed)
{
    open_layer();
    Bytes plain = pattern_bytes(1000, 16);
    ASSERT_EQ(write_at(plain, 0), 1000);
    close_layer();
    Bytes stored = read_file(path_);
    // put32 overwrites only the low 4 bytes of the le64 offset, turning 512 into 0.
    put32(stored.data() + 3568, 0);
    put32(stored.data() + 3576, 100);
    write_file(path_, stored);
    open_layer();
    // Cleared after opening, so both messages must come from the read itself.
    LogCapture::instance().clear();
    // Despite the wrong record, the read returns the correct plaintext; the messages show the
    // layer expected 512 and 24.
    EXPECT_EQ(read_at(1000, 0), plain);
    EXPECT_TRUE(LogCapture::instance().contains(
        "EncryptedFile", OB_LOG_INFO, "unexpected padding offset in file header. Expected 512, found 0"));
    EXPECT_TRUE(LogCapture::instance().contains(
        "EncryptedFile", OB_LOG_INFO, "unexpected padding size in file header. Expected 24, found 100"));
}

TEST_P(SectorTest, IntegrityHashMatchesAnIndependentHmacAndIsVerifiedAtTheEnd)
{
    // Variant 5 with hash computing. Data goes in 130048-byte writes (254 sectors): 130048,
    // 130048, then 39904.
    open_layer(5, OB_HASH_COMPUTE);
    Bytes plain = pattern_bytes(300000, 17);
    for (size_t offset = 0; offset < plain.size(); offset += 130048) {
        size_t n = std::min<size_t>(130048, plain.size() - offset);
        ASSERT_EQ(write_at(slice(plain, offset, offset + n), (off_t)offset), (ssize_t)n);
    }
    close_layer();
    Bytes stored = read_file(path_);
    // A variant-5 file carries the marker "HASH" at 3492, a 32-byte field at 3496..3527 and the
    // 32-byte MAC at 3528..3559.
    EXPECT_EQ(memcmp(stored.data() + 3492, "HASH", 4), 0);
    std::string answer = python(kStoredMacScript, { hex(key_), path_, mode_ == OB_MODE_XTS ? "xts" : "cbc" });
    // The oracle prints the MAC first (64 hex digits), then a separator and a key, which must not
    // match bytes 3496..3527.
    EXPECT_EQ(answer.substr(0, 64), hex(slice(stored, 3528, 3560)));
    // The stored key differs from the key in use.
    EXPECT_NE(answer.substr(65), hex(slice(stored, 3496, 3528)));

    // A reader verifies when it reaches the end.
    open_layer(5, OB_HASH_VERIFY);
    EXPECT_EQ(read_at(1000, 0), slice(plain, 0, 1000)); // a partial read is not verified
    EXPECT_EQ(read_at(400000, 0), plain);
    // Reading at the end triggers verification; once it passes, the file's hash_mode is NONE.
    EXPECT_EQ(read_at(10, (off_t)plain.size()), Bytes());
    EXPECT_EQ(file_->hash_mode, OB_HASH_NONE);

    // Skipping ahead fails.
    open_layer(5, OB_HASH_VERIFY);
    LogCapture::instance().clear();
    errno = 0;
    Bytes skipped(100);
    // Reading first at 1024 skips bytes 0..1023, so the hash cannot be updated: the read fails
    // with EIO and logs an error.
    EXPECT_EQ(ob_file_handle_read(handle_, skipped.data(), 100, 1024), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileHash", OB_LOG_ERROR,
                                                "could not update integrity hash"));

    // A changed byte fails at the end with EILSEQ.
    close_layer();
    // Flips one bit at plaintext offset 200000. stored still holds the file as written at close.
    stored[4096 + 200000] ^= 0x80;
    write_file(path_, stored);
    open_layer(5, OB_HASH_VERIFY);
    Bytes out(400000);
    errno = 0;
    // The full read itself succeeds; the mismatch only shows when the end is reached.
    EXPECT_EQ(ob_file_handle_read(handle_, out.data(), out.size(), 0), (ssize_t)plain.size());
    EXPECT_EQ(ob_file_handle_read(handle_, out.data(), 10, (off_t)plain.size()), -1);
    EXPECT_EQ(errno, EILSEQ);
}

TEST_P(SectorTest, EmptyHashedFileVerifiesItsHeaderAlone)
{
    open_layer(5, OB_HASH_COMPUTE);
    close_layer();
    Bytes stored = read_file(path_);
    ASSERT_EQ(stored.size(), 4096u);
    std::string answer = python(kStoredMacScript, { hex(key_), path_, mode_ == OB_MODE_XTS ? "xts" : "cbc" });
    EXPECT_EQ(answer.substr(0, 64), hex(slice(stored, 3528, 3560)));
    open_layer(5, OB_HASH_VERIFY);
    // With no data, verifying at the end checks the header alone and returns 0 bytes.
    EXPECT_EQ(ob_file_handle_read(handle_, stored.data(), 10, 0), 0);
    // A variant-2 header is neither hashed nor verified.
    close_layer();
    // Removed so the next open creates a new, variant-2 header.
    unlink(path_.c_str());
    open_layer(2, OB_HASH_COMPUTE);
    EXPECT_EQ(file_->hash_mode, OB_HASH_NONE);
    EXPECT_EQ(file_->hmac, nullptr);
}

// Reuses the sector fixture, run for XTS only.
class RegistryTest : public SectorTest {};
INSTANTIATE_TEST_SUITE_P(Xts, RegistryTest, ::testing::Values(OB_MODE_XTS));

TEST_P(RegistryTest, AddFindRemoveAndRelease)
{
    open_layer();
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(ob_encrypted_file_registry_find(st.st_dev, st.st_ino), nullptr);
    // Adding a new file returns that same object.
    EXPECT_EQ(ob_encrypted_file_registry_add(file_), file_);
    ob_encrypted_file *found = ob_encrypted_file_registry_find(st.st_dev, st.st_ino);
    EXPECT_EQ(found, file_);
    // Two references after add and find; releasing found drops the one taken for it.
    EXPECT_EQ(file_->refcount, 2);
    ob_encrypted_file_release(found);

    // A second object for the same file gets the first one back, with a reference.
    ob_encrypted_file_header *header = ob_encrypted_file_header_copy(file_->header->bytes, 4096);
    ob_dek *dek = ob_dek_create(OB_CIPHER_AES, OB_MODE_XTS, key_.data(), key_.size());
    ob_encrypted_file *second = ob_encrypted_file_create(header, dek, st.st_dev, st.st_ino, 0);
    ASSERT_NE(second, nullptr);
    // A second object for the same device and inode is not stored: add returns the registered one
    // and takes a reference on it, so refcount goes from 1 to 2.
    EXPECT_EQ(ob_encrypted_file_registry_add(second), file_);
    EXPECT_EQ(file_->refcount, 2);
    // One release drops the reference handed back by add, the other disposes of the duplicate.
    ob_encrypted_file_release(file_);
    ob_encrypted_file_release(second);

    // Removing is idempotent and leaves the count alone.
    ob_encrypted_file_registry_remove(st.st_dev, st.st_ino);
    ob_encrypted_file_registry_remove(st.st_dev, st.st_ino);
    // The count stays 1 after two removals: removing neither releases nor fails when the entry is
    // gone.
    EXPECT_EQ(file_->refcount, 1);
    EXPECT_EQ(ob_encrypted_file_registry_find(st.st_dev, st.st_ino), nullptr);
}

TEST_P(RegistryTest, CreateRefusesAnUnknownModeAndLeavesOwnershipWithTheCaller)
{
    ob_encrypted_file_header *header = ob_encrypted_file_header_create(2);
    ob_dek *dek = ob_dek_create(OB_CIPHER_AES, OB_MODE_XTS, key_.data(), key_.size());
    // Mode 0 is refused with a logged error. The caller still owns header and dek and destroys
    // them itself.
    EXPECT_EQ(ob_encrypted_file_create(header, dek, 1, 2, 0), nullptr);
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFile", OB_LOG_ERROR, "invalid mode: 0"));
    ob_encrypted_file_header_destroy(header);
    ob_dek_destroy(dek);
}

} // namespace

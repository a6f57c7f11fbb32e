// The enciphering VFS under real SQLite connections and real files, checked against the stock
// sqlite3 and an independent decipherer.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CipherVfs.h"
#include "PageCipher.h"
#include "keydb_test_support.h"
#include "ob_botan.h"
#include "ob_providers.h"

using namespace vexmor::obpyx;
using namespace keydb_test;

namespace {

// Two different 32-byte secrets, used to show that a file keyed with one refuses the other.
const std::vector<uint8_t> kSecret(32, 0x11);
const std::vector<uint8_t> kOtherSecret(32, 0x22);
// A plaintext string whose absence from the file proves that the row data was enciphered.
const std::string kMarker = "PLAINTEXT-MARKER-";

// Fills a database with rows that carry kMarker, enough for several pages.
void Fill(sqlite3* db, int rows) {
    ASSERT_TRUE(Exec(db, "CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, V TEXT);"));
    ASSERT_TRUE(Exec(db, "BEGIN;"));
    for (int i = 0; i < rows; ++i) {
        // Each row is about 320 bytes, so 200 rows take about 64000 bytes, which is well over ten
        // 4096-byte pages.
        ASSERT_TRUE(Exec(db, "INSERT INTO T (V) VALUES ('" + kMarker + std::to_string(i) +
                                 std::string(300, 'x') + "');"));
    }
    ASSERT_TRUE(Exec(db, "COMMIT;"));
}

int64_t Count(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    // -1 means the table could not be read, for example on an unkeyed connection.
    int64_t count = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM T;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
}

// Opens through the cipher VFS without selecting a cipher or keying, to test how an unkeyed
// connection behaves.
sqlite3* OpenUnkeyed(const std::string& path) {
    EXPECT_TRUE(CipherVfsRegister());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              kCipherVfsName),
              SQLITE_OK);
    return db;
}

class CipherVfs : public testing::Test {
protected:
    TempDir dir;
    std::string path = dir.File("test.db");
};

}  // namespace

TEST_F(CipherVfs, EveryPageOnDiskIsEncipheredAndDeciphersToAValidDatabase) {
    sqlite3* db = OpenRaw(path, kSecret);
    ASSERT_NE(db, nullptr);
    Fill(db, 200);
    // IDs run from 1 to 200, and 66 of them are multiples of 3, so 134 rows remain for the later
    // counts. The delete also makes the file hold pages changed after the insert.
    ASSERT_TRUE(Exec(db, "DELETE FROM T WHERE ID % 3 = 0;"));
    sqlite3_close(db);

    std::vector<uint8_t> bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 4096u * 10);
    EXPECT_EQ(bytes.size() % 4096, 0u);
    // Neither the SQLite header string nor any row marker may appear in plain form anywhere in the
    // file.
    EXPECT_FALSE(Contains(bytes, "SQLite format 3"));
    EXPECT_FALSE(Contains(bytes, kMarker));
    EXPECT_NE(StockSqlite(path, "SELECT COUNT(*) FROM T;").find("file is not a database"),
              std::string::npos);

    // The independent Python decipherer must turn every page back into a valid database. This
    // checks the on-disk format without relying on the VFS's own read path.
    ASSERT_TRUE(DecipherDatabase(kSecret, path, dir.File("plain.db")));
    EXPECT_EQ(StockSqlite(dir.File("plain.db"), "PRAGMA integrity_check; SELECT COUNT(*) FROM T;"),
              "ok\n134\n");
    EXPECT_EQ(StockSqlite(dir.File("plain.db"), "PRAGMA page_size;"), "4096\n");

    db = OpenRaw(path, kSecret);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Count(db), 134);
    sqlite3_close(db);
}

TEST_F(CipherVfs, WrongKeyIsRefusedAndNewEmptyFileIsAccepted) {
    int rc = SQLITE_OK;
    sqlite3* db = OpenRaw(path, kOtherSecret, &rc);  // new, empty file: any key is accepted
    ASSERT_NE(db, nullptr);
    sqlite3_close(db);
    // The file is still empty at this point, so keying it with a second secret and filling it
    // succeeds.
    db = OpenRaw(path, kSecret);
    ASSERT_NE(db, nullptr);
    Fill(db, 5);
    sqlite3_close(db);
    std::vector<uint8_t> before = ReadFile(path);

    EXPECT_EQ(OpenRaw(path, kOtherSecret, &rc), nullptr);
    EXPECT_EQ(rc, SQLITE_NOTADB);
    // A 31-byte secret is refused too, with the same code as a wrong key.
    EXPECT_EQ(OpenRaw(path, std::vector<uint8_t>(31, 0x11), &rc), nullptr);
    EXPECT_EQ(rc, SQLITE_NOTADB);
    // The failed opens must leave the file unchanged, byte for byte.
    EXPECT_EQ(ReadFile(path), before);
}

TEST_F(CipherVfs, UnkeyedConnectionReadsZerosAndCannotWrite) {
    sqlite3* db = OpenRaw(path, kSecret);
    ASSERT_NE(db, nullptr);
    Fill(db, 5);
    sqlite3_close(db);
    std::vector<uint8_t> before = ReadFile(path);

    db = OpenUnkeyed(path);
    sqlite3_stmt* statement = nullptr;
    // Without a key, the VFS hands SQLite pages it cannot recognise, so even preparing a query
    // fails with SQLITE_NOTADB.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM T;", -1, &statement, nullptr),
              SQLITE_NOTADB);
    sqlite3_finalize(statement);
    EXPECT_FALSE(Exec(db, "CREATE TABLE U (A);"));
    sqlite3_close(db);
    EXPECT_EQ(ReadFile(path), before);

    // A new file cannot be written without a key either.
    std::string fresh = dir.File("fresh.db");
    db = OpenUnkeyed(fresh);
    EXPECT_FALSE(Exec(db, "CREATE TABLE U (A TEXT); INSERT INTO U VALUES ('" + kMarker + "');"));
    sqlite3_close(db);
    // The failed write must leave the new file with no content at all.
    EXPECT_EQ(ReadFile(fresh).size(), 0u);
}

TEST_F(CipherVfs, OnlyCipherSixCanBeSelectedAndKeyingNeedsIt) {
    ASSERT_TRUE(CipherVfsRegister());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              kCipherVfsName),
              SQLITE_OK);
    EXPECT_NE(CipherVfsKey(db, kSecret.data(), 32), SQLITE_OK) << "the default cipher is unusable";
    // Every other cipher number and an unknown option name are refused with -1. Only cipher 6 is
    // accepted, and it is echoed back.
    for (int number : {0, 1, 3, 5, 7}) EXPECT_EQ(CipherVfsConfig(db, "cipher", number), -1);
    EXPECT_EQ(CipherVfsConfig(db, "legacy", 6), -1);
    EXPECT_EQ(CipherVfsConfig(db, "cipher", 6), 6);
    EXPECT_EQ(CipherVfsKey(db, kSecret.data(), 32), SQLITE_OK);
    EXPECT_EQ(CipherVfsKey(db, kSecret.data(), 32), SQLITE_MISUSE) << "keyed once only";
    sqlite3_close(db);

    // A connection through another VFS cannot be keyed.
    ASSERT_EQ(sqlite3_open_v2(dir.File("plain.db").c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    EXPECT_EQ(CipherVfsConfig(db, "cipher", 6), -1);
    EXPECT_NE(CipherVfsKey(db, kSecret.data(), 32), SQLITE_OK);
    sqlite3_close(db);
}

namespace {

// A digest provider that returns no digest object and whose compute call always fails, so that key
// derivation fails.
int FailingCompute(int, const void*, size_t, uint8_t*) { return 1; }
ob_digest* NoDigest(int) { return nullptr; }
const ob_digest_provider kFailingDigests = {NoDigest, FailingCompute};

}  // namespace

TEST_F(CipherVfs, FailedKeyDerivationFailsTheKeying) {
    sqlite3* db = OpenUnkeyed(path);
    ASSERT_EQ(CipherVfsConfig(db, "cipher", 6), 6);
    // The failing provider is in place only for the key call. The real providers are restored on
    // the next line, before any assertion could return early and leave them swapped for later
    // tests.
    ob_digest_set_provider(&kFailingDigests);
    int rc = CipherVfsKey(db, kSecret.data(), 32);
    ob_register_botan_providers();
    EXPECT_NE(rc, SQLITE_OK);
    EXPECT_FALSE(Exec(db, "CREATE TABLE U (A);")) << "still unkeyed";
    sqlite3_close(db);
    // Nothing reached the file, so a failed derivation leaves neither enciphered nor plain data
    // behind.
    EXPECT_EQ(ReadFile(path).size(), 0u);
}

TEST_F(CipherVfs, NoTemporaryFilesWalOrOtherPageSizes) {
    sqlite3* db = OpenRaw(path, kSecret);
    ASSERT_NE(db, nullptr);
    Fill(db, 3);
    // WAL needs shared memory, which the VFS does not offer: the journal mode stays.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL;", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "delete");
    sqlite3_finalize(statement);
    // No -wal file was created either.
    EXPECT_FALSE(FileExists(path + "-wal"));

    // Temporary files are refused: a temporary table that outgrows its cache needs memory as
    // its store.
    const std::string bigTempTable =
        "PRAGMA temp.cache_size=5; CREATE TEMP TABLE X (A); WITH RECURSIVE N(I) AS (SELECT 1 "
        "UNION ALL SELECT I + 1 FROM N WHERE I < 500) INSERT INTO X SELECT '" + kMarker +
        "' || I || printf('%.300c', 'x') FROM N;";
    // The 500 rows of about 320 bytes outgrow the 5-page temp cache. With temp_store=FILE they
    // need a temporary file, which is refused, so the statement fails. With MEMORY, the same
    // statement succeeds.
    ASSERT_TRUE(Exec(db, "PRAGMA temp_store=FILE;"));
    EXPECT_FALSE(Exec(db, bigTempTable));
    ASSERT_TRUE(Exec(db, "PRAGMA temp_store=MEMORY;"));
    EXPECT_TRUE(Exec(db, bigTempTable));
    sqlite3_close(db);

    // A new database with another page size cannot be written.
    std::string other = dir.File("other.db");
    db = OpenRaw(other, kSecret);
    ASSERT_NE(db, nullptr);
    // On a new file, a 1024-byte page size makes the first write fail, and no marker reaches the
    // file.
    ASSERT_TRUE(Exec(db, "PRAGMA page_size=1024;"));
    EXPECT_FALSE(Exec(db, "CREATE TABLE U (A TEXT); INSERT INTO U VALUES ('" + kMarker + "');"));
    sqlite3_close(db);
    EXPECT_FALSE(Contains(ReadFile(other), kMarker));
}

TEST_F(CipherVfs, JournalHoldsEncipheredPageImagesUnderAPlainHeader) {
    sqlite3* db = OpenRaw(path, kSecret);
    ASSERT_NE(db, nullptr);
    Fill(db, 100);
    // A rolled-back update of all 100 rows must restore every row through the journal.
    ASSERT_TRUE(Exec(db, "BEGIN; UPDATE T SET V = 'changed'; ROLLBACK;"));
    EXPECT_EQ(Count(db), 100);
    // A small cache makes the update spill pages into the file before the commit, after the
    // journal was synced with its header.
    ASSERT_TRUE(Exec(db, "PRAGMA cache_size=5;"));
    // The update changes rows 51 to 100, so the final count expects 50 changed rows.
    ASSERT_TRUE(Exec(db, "BEGIN; UPDATE T SET V = 'changed' WHERE ID > 50;"));
    // The journal is copied while the transaction is still open, because in delete mode the commit
    // removes it.
    std::vector<uint8_t> journal = ReadFile(path + "-journal");
    ASSERT_TRUE(Exec(db, "COMMIT;"));
    sqlite3_close(db);

    ASSERT_GT(journal.size(), 4096u * 3);
    EXPECT_FALSE(Contains(journal, kMarker));
    EXPECT_FALSE(Contains(journal, "SQLite format 3"));
    {
        FILE* f = std::fopen(dir.File("journal").c_str(), "wb");
        std::fwrite(journal.data(), 1, journal.size(), f);
        std::fclose(f);
    }
    std::string records;
    // Runs the Python script in journal mode on the copy, with the same secret and IV, and
    // collects one output line per record.
    ASSERT_EQ(RunCommand(std::string(OB_PYTHON) + " " + OB_KEYDB_TEST_DIR + "/keydb_decipher.py journal " +
                      Hex(kSecret.data(), 32) + " " + Hex(kCustomCipherIv, 32) + " " +
                      dir.File("journal"),
                  &records),
              0);
    // Every page image deciphers to a database page.
    EXPECT_GE(std::count(records.begin(), records.end(), '\n'), 3) << records;
    EXPECT_EQ(records.find(" 0"), std::string::npos) << records;

    std::vector<uint8_t> bytes = ReadFile(path);
    EXPECT_FALSE(Contains(bytes, kMarker));
    ASSERT_TRUE(DecipherDatabase(kSecret, path, dir.File("plain.db")));
    // After the commit, the main file deciphers to an intact database with exactly the 50 changed
    // rows.
    EXPECT_EQ(StockSqlite(dir.File("plain.db"),
                          "PRAGMA integrity_check; SELECT COUNT(*) FROM T WHERE V = 'changed';"),
              "ok\n50\n");
}

TEST_F(CipherVfs, NewFileIsCreatedForItsOwnerOnly) {
    // A 022 umask would let group and others read a new file, so a 0600 result shows that the VFS
    // itself restricts the mode.
    mode_t old = ::umask(022);
    sqlite3* db = OpenRaw(path, kSecret);
    ::umask(old);
    ASSERT_NE(db, nullptr);
    Fill(db, 1);
    sqlite3_close(db);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

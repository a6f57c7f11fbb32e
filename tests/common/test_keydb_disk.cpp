// The key database as it lies on disk and in the keyring: enciphered pages, the keyring item,
// crashes in the middle of a transaction, a lost or unreachable keyring, concurrent first use,
// several programs reading and writing at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "KeyDatabase.h"
#include "keydb_fixture.h"

using namespace vexmor::obpyx;
using namespace keydb_test;

namespace {

const std::string kWork = "Derived_Work@2024-01-02T03:04:05Z";
const std::string kPassword = "Pass-Phrase-Marker#1";

// Every operation, each reporting whether it succeeded; on a populated database all succeed,
// and they keep what Populate stored.
std::vector<std::pair<std::string, std::function<bool(IConfig&)>>> AllOperations() {
    const std::tm date = Utc(2024, 1, 1, 0, 0, 0);
    static int serial = 0;
    return {
        {"ListKeys", [](IConfig& c) { std::vector<KeyItem> k; return c.ListKeys(k); }},
        {"AddKey", [](IConfig& c) {
             return c.AddKey(MakeKey("{NEW" + std::to_string(++serial) + "}", "Derived_New@x"), "pw");
         }},
        {"DeleteKey", [](IConfig& c) { return c.DeleteKey("{GONE}"); }},
        {"GetKey", [](IConfig& c) { Key k; return c.GetKey("{G1}", k); }},
        {"RenameKey", [](IConfig& c) { return c.RenameKey("{G1}", kWork); }},
        {"KeyExists", [](IConfig& c) { return c.KeyExists("{G1}"); }},
        {"KeyNameExists", [](IConfig& c) { return c.KeyNameExists("Work"); }},
        {"GetKeyPassword", [](IConfig& c) { std::vector<char> p; return c.GetKeyPassword("{G1}", p); }},
        {"SetLastUsedKey", [](IConfig& c) { return c.SetLastUsedKey("obpyx", "{G1}"); }},
        {"GetLastUsedKey", [](IConfig& c) { return !c.GetLastUsedKey("obpyx").empty(); }},
        {"AddObservedFile", [date](IConfig& c) {
             return c.AddObservedFile("n", "new" + std::to_string(++serial), "p", "{G1}", 1, date);
         }},
        {"UpdateObservedFileDate", [date](IConfig& c) { return c.UpdateObservedFileDate("n", "h", date); }},
        {"DeleteObservedFile", [](IConfig& c) { return c.DeleteObservedFile("n", "gone"); }},
        {"ListObservedFiles", [](IConfig& c) { std::vector<ObservedFile> f; return c.ListObservedFiles(f); }},
    };
}

// Stores a key, a last-used key and an observed file, so that every operation succeeds.
void Populate(IConfig& config) {
    ASSERT_TRUE(config.AddKey(MakeKey("{G1}", kWork), kPassword));
    ASSERT_TRUE(config.SetLastUsedKey("obpyx", "{G1}"));
    ASSERT_TRUE(config.AddObservedFile("n", "h", "/secret/path.qelvox", "{G1}", 1,
                                       Utc(2024, 1, 1, 0, 0, 0)));
}

std::string SecretToolRecord() {
    std::string out;
    RunCommand(std::string("secret-tool search --all name ") + kEntryName + " 2>&1", &out);
    return out;
}

}  // namespace

TEST_F(KeyDatabaseTest, FirstUseCreatesOneKeyringItemAndAnEncipheredFile) {
    mode_t old = ::umask(022);
    Populate(*config);
    ::umask(old);

    // The keyring item.
    std::vector<std::string> items = KeyringItemPaths();
    ASSERT_EQ(items.size(), 1u);
    std::string collection = DefaultCollectionPath();
    ASSERT_FALSE(collection.empty());
    EXPECT_EQ(items[0].rfind(collection + "/", 0), 0u) << items[0] << " not in " << collection;
    std::string record = SecretToolRecord();
    EXPECT_NE(record.find("label = JqVxeAfdjru\n"), std::string::npos) << record;
    EXPECT_NE(record.find("schema = org.example.Password\n"), std::string::npos) << record;
    EXPECT_NE(record.find("attribute.name = JqVxeAfdjru\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("attribute.", record.find("attribute.") + 1), std::string::npos)
        << "one attribute only: " << record;
    std::string text = KeyringLookup();
    EXPECT_EQ(text.size(), 44u);
    std::vector<uint8_t> secretBytes = Unbase64(text);
    ASSERT_EQ(secretBytes.size(), 32u);

    // The file: owner-only, whole enciphered pages, nothing readable.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<uint8_t> bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), 4096u * 4);
    EXPECT_EQ(bytes.size() % 4096, 0u);
    for (const std::string& clear : {std::string("SQLite format 3"), kPassword, kWork,
                                     std::string("{G1}"), std::string("/secret/path.qelvox"),
                                     std::string("CREATE TABLE"), text}) {
        EXPECT_FALSE(Contains(bytes, clear)) << clear;
    }
    EXPECT_NE(StockSqlite(path, "SELECT * FROM KEYS;").find("file is not a database"),
              std::string::npos);

    // Deciphered independently, it is a sound database holding what was stored.
    ASSERT_TRUE(DecipherDatabase(secretBytes, path, dir.File("plain.db")));
    EXPECT_EQ(StockSqlite(dir.File("plain.db"),
                          "PRAGMA integrity_check; SELECT GUID, NAME, QUALITIES, PW FROM KEYS; "
                          "SELECT TARGET, GUID FROM LASTUSEDKEYS; SELECT HASH, PATH, FORMAT FROM OBSERVEDFILES;"),
              "ok\n{G1}|" + kWork + "|18191|" + kPassword + "\nobpyx|{G1}\nh|/secret/path.qelvox|0\n");
    EXPECT_EQ(StockSqlite(dir.File("plain.db"), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "KEYS\nLASTUSEDKEYS\nOBSERVEDFILES\n");

    // Later operations, also of a new Config, reuse the item.
    Config again(path, &secret);
    for (const auto& [name, operation] : AllOperations()) EXPECT_TRUE(operation(again)) << name;
    EXPECT_EQ(KeyringItemPaths(), items);
    EXPECT_EQ(KeyringLookup(), text);
}

TEST_F(KeyDatabaseTest, LostKeyringItemFailsEveryOperationWithoutChangingTheFile) {
    Populate(*config);
    for (const auto& [name, operation] : AllOperations()) ASSERT_TRUE(operation(*config)) << name;
    std::string oldText = KeyringLookup();
    std::vector<uint8_t> before = ReadFile(path);

    EXPECT_EQ(config->GetSecretState(), SecretState::Available);

    KeyringClear();
    // A Config that has not opened the database yet asks the keyring once to tell why.
    {
        Config fresh(path, &secret);
        EXPECT_EQ(fresh.GetSecretState(), SecretState::Lost);
    }
    for (const auto& [name, operation] : AllOperations()) {
        EXPECT_FALSE(operation(*config)) << name;
        EXPECT_EQ(config->GetSecretState(), SecretState::Lost) << name;
    }
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_FALSE(FileExists(path + "-journal"));
    // No new secret took the lost one's place: one made now could never read the file.
    EXPECT_TRUE(KeyringItemPaths().empty());
    EXPECT_EQ(KeyringLookup(), "");

    // With the old secret back, everything is there again.
    KeyringStore(oldText);
    for (const auto& [name, operation] : AllOperations()) EXPECT_TRUE(operation(*config)) << name;
    EXPECT_EQ(config->GetSecretState(), SecretState::Available);
}

TEST_F(KeyDatabaseTest, ANewSecretOnlyForADatabaseWithoutContent) {
    // An empty file (SQLite's new database) counts as no database: the secret is made.
    config.reset();
    KeyringClear();
    std::remove(path.c_str());
    { std::ofstream(path, std::ios::binary); }
    config = std::make_unique<Config>(path, &secret);
    EXPECT_EQ(config->GetSecretState(), SecretState::Available);
    Populate(*config);
    for (const auto& [name, operation] : AllOperations()) EXPECT_TRUE(operation(*config)) << name;
    EXPECT_EQ(KeyringItemPaths().size(), 1u);
    EXPECT_EQ(KeyringLookup().size(), 44u);
}

TEST_F(KeyDatabaseTest, UndecodableKeyringTextFailsAndIsLeftAlone) {
    KeyringStore("this is not base64!");
    for (const auto& [name, operation] : AllOperations()) EXPECT_FALSE(operation(*config)) << name;
    EXPECT_EQ(KeyringLookup(), "this is not base64!");
    EXPECT_EQ(KeyringItemPaths().size(), 1u);
    EXPECT_EQ(ReadFile(path).size(), 0u) << "nothing was written";
}

// ---- no Secret Service ----

namespace {

ChildRegistration noService("no-service", [] {
    TempDir dir;
    UserSecret secret(kEntryName);
    Config config(dir.File("config.dat"), &secret);
    int failures = 0;
    for (const auto& [name, operation] : AllOperations()) {
        if (operation(config)) {
            std::fprintf(stderr, "%s succeeded without a Secret Service\n", name.c_str());
            ++failures;
        }
        if (config.GetSecretState() != SecretState::NoService) {
            std::fprintf(stderr, "%s did not tell that no Secret Service answers\n", name.c_str());
            ++failures;
        }
    }
    if (!ReadFile(dir.File("config.dat")).empty()) ++failures;
    return failures == 0 ? 0 : 1;
});

}  // namespace

TEST_F(KeyDatabaseTest, NoReachableSecretServiceFailsEveryOperation) {
    ChildResult result =
        RunChild("no-service", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.File("no-bus")});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(KeyringItemPaths().empty()) << "nothing is created";
}

// ---- two programs opening the database for the first time at once ----

namespace {

// Starts count children of one routine at once on the database file, and expects each to succeed.
void ExpectAllSucceedAtOnce(const std::string& routine, int count, const std::string& file, int round) {
    std::vector<int> children;
    for (int i = 0; i < count; ++i) children.push_back(StartChild(routine, {"OB_KEYDB_PATH=" + file}));
    for (int pid : children) {
        ChildResult result = WaitChild(pid);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << routine << ", round " << round;
    }
}

ChildRegistration firstUse("first-use", [] {
    UserSecret secret(kEntryName);
    Config config(std::getenv("OB_KEYDB_PATH"), &secret);
    std::vector<KeyItem> keys;
    return config.ListKeys(keys) ? 0 : 1;
});

}  // namespace

TEST_F(KeyDatabaseTest, ConcurrentFirstUseEndsWithOneSecret) {
    for (int round = 0; round < 3; ++round) {
        KeyringClear();
        std::string file = dir.File("round" + std::to_string(round) + ".dat");
        ExpectAllSucceedAtOnce("first-use", 6, file, round);
        EXPECT_EQ(KeyringItemPaths().size(), 1u);
        Config check(file, &secret);
        std::vector<KeyItem> keys;
        EXPECT_TRUE(check.ListKeys(keys)) << "the file is keyed with the stored secret";
    }
}

// ---- several programs opening a database of an earlier layout at once ----

namespace {

ChildRegistration earlierLayout("earlier-layout", [] {
    UserSecret secret(kEntryName);
    Config config(std::getenv("OB_KEYDB_PATH"), &secret);
    std::vector<ObservedFile> files;
    if (!config.ListObservedFiles(files)) return 1;
    return files.size() == 1 && files[0].hash == "kept" ? 0 : 2;
});

}  // namespace

// Each program that finds the record table without its later columns adds them; when several do
// at once, one adds them, the others find them added, and all go on with the rows as they were.
TEST_F(KeyDatabaseTest, ConcurrentOpeningOfAnEarlierLayoutAddsTheColumnsOnce) {
    for (int round = 0; round < 8; ++round) {
        std::string file = dir.File("layout" + std::to_string(round) + ".dat");
        {
            Config setup(file, &secret);
            ASSERT_TRUE(setup.AddObservedFile("k.pdf", "kept", "/k", "{K}", 1, Utc(2024, 1, 1, 0, 0, 0)));
        }
        std::vector<uint8_t> bytes;
        secret.Get(bytes);
        sqlite3* db = OpenRaw(file, bytes);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(Exec(db, "ALTER TABLE OBSERVEDFILES DROP COLUMN SOURCEDETAILS;"
                             "ALTER TABLE OBSERVEDFILES DROP COLUMN SOURCE;"));
        sqlite3_close(db);

        ExpectAllSucceedAtOnce("earlier-layout", 8, file, round);
        Config check(file, &secret);
        std::vector<ObservedFile> files;
        ASSERT_TRUE(check.ListObservedFiles(files));
        ASSERT_EQ(files.size(), 1u) << "round " << round;
        EXPECT_TRUE(check.UpdateObservedFileSource("k.pdf", "kept", FileIdentity()));
    }
}

// ---- a crash in the middle of a large transaction ----

namespace {

const std::string kOldMarker = "OLD-PASSWORD-MARKER-";
const std::string kNewMarker = "NEW-PLAINTEXT-MARKER-";
constexpr int kCrashExit = 42;

// Changes every stored key and adds many more in one transaction, with a cache so small that
// pages reach the file before the commit, then dies without committing.
ChildRegistration crashWriter("crash-writer", [] {
    UserSecret secret(kEntryName);
    std::vector<uint8_t> bytes;
    secret.Get(bytes);
    sqlite3* db = OpenRaw(std::getenv("OB_KEYDB_PATH"), bytes);
    if (db == nullptr || !Exec(db, "PRAGMA cache_size=4; BEGIN;") ||
        !Exec(db, "UPDATE KEYS SET PW = '" + kNewMarker + "' || GUID, NAME = 'renamed';")) {
        return 1;
    }
    for (int i = 0; i < 300; ++i) {
        if (!Exec(db, "INSERT INTO KEYS (GUID, NAME, QUALITIES, EXTENSION, VALUE, PW) VALUES ('{N" +
                          std::to_string(i) + "}', 'n', 18191, X'01', zeroblob(200), '" + kNewMarker +
                          std::to_string(i) + "');")) {
            return 2;
        }
    }
    if (std::string(std::getenv("OB_CRASH_HOW")) == "kill") ::kill(::getpid(), SIGKILL);
    ::_exit(kCrashExit);
});

}  // namespace

TEST_F(KeyDatabaseTest, CrashLeavesAnEncipheredHotJournalThatOnlyTheRightKeyRollsBack) {
    for (const char* how : {"exit", "kill"}) {
        SCOPED_TRACE(how);
        config.reset();
        KeyringClear();
        std::remove(path.c_str());
        config = std::make_unique<Config>(path, &secret);
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(config->AddKey(MakeKey("{K" + std::to_string(i) + "}",
                                               "Derived_K" + std::to_string(i) + "@2024-01-02T03:04:05Z"),
                                       kOldMarker + std::to_string(i)));
        }
        std::vector<uint8_t> committed = ReadFile(path);

        ChildResult result =
            RunChild("crash-writer", {"OB_KEYDB_PATH=" + path, std::string("OB_CRASH_HOW=") + how});
        if (std::string(how) == "kill") {
            ASSERT_FALSE(result.exited);
            ASSERT_EQ(result.status, SIGKILL);
        } else {
            ASSERT_TRUE(result.exited);
            ASSERT_EQ(result.status, kCrashExit);
        }

        // A hot journal and a changed file, neither holding plaintext.
        std::string journalPath = path + "-journal";
        std::vector<uint8_t> journal = ReadFile(journalPath);
        std::vector<uint8_t> crashed = ReadFile(path);
        ASSERT_GT(journal.size(), 4096u);
        ASSERT_NE(crashed, committed) << "pages reached the file before the commit";
        for (const std::string& clear : {kOldMarker, kNewMarker, kWork, std::string("SQLite format 3"),
                                         std::string("renamed")}) {
            EXPECT_FALSE(Contains(journal, clear)) << clear;
            EXPECT_FALSE(Contains(crashed, clear)) << clear;
        }
        EXPECT_EQ(crashed.size() % 4096, 0u);

        // Another secret: the open fails and the journal stays for the right key.
        std::string rightText = KeyringLookup();
        KeyringClear();
        KeyringStore(Base64(std::vector<uint8_t>(32, 0x5C)));
        std::vector<KeyItem> keys;
        EXPECT_FALSE(config->ListKeys(keys));
        EXPECT_FALSE(config->KeyExists("{K1}"));
        EXPECT_EQ(ReadFile(journalPath), journal);
        EXPECT_EQ(ReadFile(path), crashed);

        // The right secret rolls the transaction back.
        KeyringClear();
        KeyringStore(rightText);
        ASSERT_TRUE(config->ListKeys(keys));
        EXPECT_EQ(keys.size(), 40u);
        EXPECT_FALSE(FileExists(journalPath));
        std::vector<char> password;
        ASSERT_TRUE(config->GetKeyPassword("{K7}", password));
        EXPECT_EQ(std::string(password.data()), kOldMarker + "7");
        EXPECT_FALSE(config->KeyExists("{N0}"));

        ASSERT_TRUE(DecipherDatabase(Unbase64(rightText), path, dir.File("plain.db")));
        EXPECT_EQ(StockSqlite(dir.File("plain.db"),
                              "PRAGMA integrity_check; SELECT COUNT(*) FROM KEYS WHERE PW LIKE 'OLD-%';"),
                  "ok\n40\n");
    }
}

// ---- several programs using the database at once ----

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Adds OB_COUNT keys whose GUIDs start with OB_PREFIX; the exit status counts the failures.
ChildRegistration writer("writer", [] {
    UserSecret secret(kEntryName);
    Config config(Env("OB_KEYDB_PATH"), &secret);
    int failures = 0;
    for (int i = 0; i < std::atoi(Env("OB_COUNT").c_str()); ++i) {
        std::string guid = "{" + Env("OB_PREFIX") + "-" + std::to_string(i) + "}";
        if (!config.AddKey(MakeKey(guid, "Derived_" + guid + "@2024-01-02T03:04:05Z"), "pw")) ++failures;
    }
    return failures;
});

// Reads the stored key {G1} OB_COUNT times in three ways; the exit status counts the failures.
ChildRegistration reader("reader", [] {
    UserSecret secret(kEntryName);
    Config config(Env("OB_KEYDB_PATH"), &secret);
    int failures = 0;
    for (int i = 0; i < std::atoi(Env("OB_COUNT").c_str()); ++i) {
        Key key;
        std::vector<KeyItem> keys;
        if (!config.KeyExists("{G1}") || !config.GetKey("{G1}", key) || !config.ListKeys(keys)) ++failures;
    }
    return failures;
});

// Holds the database file (a write transaction) or the settings folder's lock for OB_HOLD_MS
// milliseconds; creates OB_MARKER once it holds it.
ChildRegistration holder("holder", [] {
    const std::string what = Env("OB_HOLD");
    sqlite3* db = nullptr;
    int folder = -1;
    if (what == "file") {
        UserSecret secret(kEntryName);
        std::vector<uint8_t> bytes;
        secret.Get(bytes);
        db = OpenRaw(Env("OB_KEYDB_PATH"), bytes);
        if (db == nullptr || !Exec(db, "BEGIN EXCLUSIVE; UPDATE KEYS SET NAME = NAME;")) return 1;
    } else {
        std::string path = Env("OB_KEYDB_PATH");
        folder = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::flock(folder, LOCK_EX) != 0) return 1;
    }
    ::close(::open(Env("OB_MARKER").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ::usleep(static_cast<useconds_t>(std::atoi(Env("OB_HOLD_MS").c_str())) * 1000);
    if (db != nullptr) {
        Exec(db, "COMMIT;");
        sqlite3_close(db);
    }
    return 0;
});

}  // namespace

TEST_F(KeyDatabaseTest, ConcurrentWritersAndReadersAllSucceed) {
    Populate(*config);
    std::vector<int> children;
    const std::vector<std::string> common = {"OB_KEYDB_PATH=" + path, "OB_COUNT=6"};
    for (int i = 0; i < 8; ++i) {
        std::vector<std::string> env = common;
        env.push_back("OB_PREFIX=W" + std::to_string(i));
        children.push_back(StartChild("writer", env));
    }
    for (int i = 0; i < 4; ++i) children.push_back(StartChild("reader", common));
    for (int pid : children) {
        ChildResult result = WaitChild(pid);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0) << "failed operations in one program";
    }
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config->ListKeys(keys));
    EXPECT_EQ(keys.size(), 1u + 8 * 6);
}

TEST_F(KeyDatabaseTest, ABusyDatabaseOrFolderIsWaitedForABoundedTime) {
    Populate(*config);
    // The file's locks count for every operation; the folder's lock only while a first secret
    // is made, so those cases start without one, on a new file.
    struct Case {
        const char* hold;
        int holdMilliseconds;
        bool succeeds;
    };
    const Case cases[] = {{"file", 1000, true}, {"file", 20000, false},
                          {"folder", 1000, true}, {"folder", 20000, false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + " held for " + std::to_string(c.holdMilliseconds) + " ms");
        const bool file = std::string(c.hold) == "file";
        const std::string database = file ? path : dir.File("fresh" + std::to_string(++round) + ".dat");
        if (!file) KeyringClear();
        Config other(database, &secret);
        const std::string marker = dir.File("held");
        std::remove(marker.c_str());
        int pid = StartChild("holder", {"OB_KEYDB_PATH=" + database, std::string("OB_HOLD=") + c.hold,
                                        "OB_HOLD_MS=" + std::to_string(c.holdMilliseconds),
                                        "OB_MARKER=" + marker});
        while (!FileExists(marker)) ::usleep(5000);
        const auto start = std::chrono::steady_clock::now();
        Key key;
        std::vector<KeyItem> keys;
        EXPECT_EQ(file ? other.GetKey("{G1}", key) : other.ListKeys(keys), c.succeeds);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        if (c.succeeds) {
            EXPECT_GE(waited, 500);
        } else {
            EXPECT_GE(waited, 4000);
            EXPECT_LT(waited, 15000);
            ::kill(pid, SIGKILL);
        }
        WaitChild(pid);
        // No secret is made while another program holds the folder.
        if (!file) {
            EXPECT_EQ(KeyringItemPaths().size(), c.succeeds ? 1u : 0u);
        }
    }
}

// The fourteen IConfig operations against a real config.dat and a real keyring.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "keydb_fixture.h"
#include "keydb_release_watch.h"

using namespace vexmor::obpyx;
using namespace keydb_test;

namespace {

// A stored key name of the form Derived_<display>@<time>; the KeyNameExists test below expects its
// display part, "Work", to be what lies between the "Derived_" prefix and the last '@'.
const std::string kWork = "Derived_Work@2024-01-02T03:04:05Z";

// timegm reads the fields as UTC, whatever the local zone, and may normalize the struct it is
// given; taking the date by value keeps the caller's copy unchanged.
time_t SecondsOf(std::tm date) { return ::timegm(&date); }

// Dates stamped by AddKey, RenameKey and read back by ListKeys come from the clock at the call, so
// a match within ten seconds either way counts as "now".
bool IsNow(const std::tm& date) {
    return std::labs(static_cast<long>(SecondsOf(date) - std::time(nullptr))) <= 10;
}

// True when the process holds config.dat or its journal open.
bool HoldsDatabaseOpen(const std::string& path) {
    // Each entry of /proc/self/fd is a symbolic link named by a descriptor number, pointing at the
    // file that descriptor has open.
    DIR* fds = ::opendir("/proc/self/fd");
    bool held = false;
    while (dirent* entry = ::readdir(fds)) {
        // readlink does not write a terminating zero; the zeroed buffer, read at most to one byte
        // short of its end, always leaves one.
        char target[PATH_MAX] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind(path, 0) == 0) {
            held = true;
        }
    }
    ::closedir(fds);
    return held;
}

}  // namespace

// One key round-trips through AddKey, GetKey and GetKeyPassword, and the raw row is checked for
// how each field is stored.
TEST_F(KeyDatabaseTest, AddedKeyComesBackWholeWithItsPasswordAndTheCurrentTime) {
    Key key = MakeKey("{0A1B2C3D-0000-4000-8000-00000000ABCD}", kWork);
    ASSERT_TRUE(config->AddKey(key, "Secret#Pass1"));

    Key read;
    // The key was added with an upper-case GUID; looking it up in lower case must still find it.
    ASSERT_TRUE(config->GetKey("{0a1b2c3d-0000-4000-8000-00000000abcd}", read));
    EXPECT_EQ(read.guid, key.guid);
    EXPECT_EQ(read.name, kWork);
    // 0x470F is 4*4096 + 7*256 + 15 = 18191, the same integer the raw query below reads from
    // QUALITIES.
    EXPECT_EQ(read.qualities, 0x470F);
    EXPECT_EQ(read.extension, key.extension);
    EXPECT_EQ(read.value, key.value);
    EXPECT_TRUE(IsNow(read.date));
    // The date comes back as UTC with no daylight-saving flag set.
    EXPECT_EQ(read.date.tm_isdst, 0);

    // The qualities are stored as the integer 18191; the password as text.
    EXPECT_EQ(Query("SELECT typeof(QUALITIES), QUALITIES, PW, length(VALUE) FROM KEYS;"),
              "integer|18191|Secret#Pass1|32\n");

    // The buffer starts with 14 characters, more than the result needs, so a size of 13 afterwards
    // (12 characters of "Secret#Pass1" plus one zero) shows its contents are replaced rather than
    // overwritten in place or appended to.
    std::vector<char> password{'o', 'l', 'd', '-', 'c', 'o', 'n', 't', 'e', 'n', 't', 's', '!', '!'};
    ASSERT_TRUE(config->GetKeyPassword(key.guid, password));
    ASSERT_EQ(password.size(), 13u);
    // data() can be read as a C string only because the copied password ends in the zero checked
    // below.
    EXPECT_EQ(std::string(password.data()), "Secret#Pass1");
    EXPECT_EQ(password.back(), '\0');
}

// The same GUID in any mix of cases names one key, for every operation that takes a GUID.
TEST_F(KeyDatabaseTest, GuidsCompareWithoutRegardToCase) {
    ASSERT_TRUE(config->AddKey(MakeKey("{ABCDEF}", kWork), "pw"));
    // A second key whose GUID differs only in case is a duplicate and is refused, even with
    // another name.
    EXPECT_FALSE(config->AddKey(MakeKey("{abcdef}", "Derived_Other@2024-01-02T03:04:05Z"), "pw"));
    EXPECT_TRUE(config->KeyExists("{AbCdEf}"));
    EXPECT_TRUE(config->RenameKey("{abcdef}", "Derived_New@2024-01-02T03:04:05Z"));
    Key read;
    ASSERT_TRUE(config->GetKey("{ABCDEF}", read));
    EXPECT_EQ(read.name, "Derived_New@2024-01-02T03:04:05Z");
    EXPECT_TRUE(config->DeleteKey("{abcdef}"));
    EXPECT_FALSE(config->KeyExists("{ABCDEF}"));
}

// AddKey must fail and write nothing when the extension or the value is empty, however the vector
// became empty.
TEST_F(KeyDatabaseTest, AddKeyRefusesEmptyExtensionOrValue) {
    struct Case {
        const char* what;
        std::function<void(Key&)> change;
    };
    const Case cases[] = {
        {"no extension", [](Key& k) { k.extension = {}; }},
        {"no value", [](Key& k) { k.value = {}; }},
        // Emptied vectors keep their buffers: they must not bind as empty blobs.
        {"emptied extension", [](Key& k) { k.extension.clear(); }},
        {"emptied value", [](Key& k) { k.value.clear(); }},
    };
    // Each case starts from a fresh, complete key, so only its one change can make AddKey fail.
    for (const Case& c : cases) {
        Key key = MakeKey("{EMPTY}", kWork);
        c.change(key);
        EXPECT_FALSE(config->AddKey(key, "pw")) << c.what;
        // A refused key must leave no row behind under its GUID.
        EXPECT_FALSE(config->KeyExists("{EMPTY}")) << c.what;
    }
    // Zero rows after all four cases shows no failing AddKey wrote anything.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM KEYS;"), "0\n");
}

// Changes on GUIDs or files that are not stored report success with nothing to do; lookups report
// that nothing was found.
TEST_F(KeyDatabaseTest, OperationsOnUnknownIdentifiersSucceedOrFindNothing) {
    EXPECT_TRUE(config->DeleteKey("{NONE}"));
    EXPECT_TRUE(config->RenameKey("{NONE}", kWork));
    EXPECT_TRUE(config->UpdateObservedFileDate("a.txt", "nohash", Utc(2024, 1, 1, 0, 0, 0)));
    EXPECT_TRUE(config->DeleteObservedFile("a.txt", "nohash"));
    EXPECT_FALSE(config->KeyExists("{NONE}"));
    // A target with no last-used key yields the empty string rather than a failure.
    EXPECT_EQ(config->GetLastUsedKey("obpyx"), "");

    // The output key is filled with known values first, so a failed GetKey can be seen to leave
    // them as they were.
    Key untouched = MakeKey("{KEEP}", "kept");
    EXPECT_FALSE(config->GetKey("{NONE}", untouched));
    EXPECT_EQ(untouched.name, "kept");
    // Likewise the password buffer keeps its single 'x' when the GUID is unknown.
    std::vector<char> password{'x'};
    EXPECT_FALSE(config->GetKeyPassword("{NONE}", password));
    EXPECT_EQ(password, std::vector<char>{'x'});
    // Listing an empty table succeeds and gives an empty list.
    std::vector<KeyItem> keys;
    EXPECT_TRUE(config->ListKeys(keys));
    EXPECT_TRUE(keys.empty());
}

// ListKeys sorts on the lower-cased stored name, so "ALPHA", "beta" and "Gamma" come out in
// alphabetical order.
TEST_F(KeyDatabaseTest, ListKeysOrdersByLowerCasedStoredName) {
    ASSERT_TRUE(config->AddKey(MakeKey("{1}", "Derived_beta@2024-01-01T00:00:00Z"), "pw"));
    ASSERT_TRUE(config->AddKey(MakeKey("{2}", "Derived_Gamma@2024-01-01T00:00:00Z"), "pw"));
    ASSERT_TRUE(config->AddKey(MakeKey("{3}", "Derived_ALPHA@2024-01-01T00:00:00Z"), "pw"));
    // The vector starts with a stale item; after ListKeys it must hold exactly the three stored
    // keys.
    std::vector<KeyItem> keys{KeyItem("{old}", "old", std::tm{})};
    ASSERT_TRUE(config->ListKeys(keys));
    ASSERT_EQ(keys.size(), 3u);
    // Plain byte order would put "Derived_ALPHA" and "Derived_Gamma" before "Derived_beta", since
    // capitals sort first; lower-casing gives ALPHA, beta, Gamma, that is {3}, {1}, {2}.
    EXPECT_EQ(keys[0].guid, "{3}");
    EXPECT_EQ(keys[1].guid, "{1}");
    EXPECT_EQ(keys[2].guid, "{2}");
    // Sorting ignores case, but the name is returned as it was stored.
    EXPECT_EQ(keys[2].name, "Derived_Gamma@2024-01-01T00:00:00Z");
    EXPECT_TRUE(IsNow(keys[0].date));
}

// Rows written straight into KEYS test what GetKey and ListKeys each accept, and the two accept
// different things.
TEST_F(KeyDatabaseTest, GetKeyAndListKeysCheckTheRowsTheyRead) {
    std::vector<KeyItem> none;
    // ListKeys on a fresh config creates config.dat and its tables, so the raw inserts below have
    // a KEYS table to write into.
    ASSERT_TRUE(config->ListKeys(none));  // creates the file and its tables
    struct Row {
        const char* guid;
        const char* name;
        const char* date;
        const char* qualities;
        const char* extension;
        const char* value;
        bool gettable;
        bool listed;
    };
    // Per the flags: GetKey refuses QUALITIES 0 or 65535, an empty name and an empty EXTENSION or
    // VALUE blob, but takes a row whose DATE is unreadable; ListKeys skips only the empty name and
    // the unreadable date.
    const Row rows[] = {
        {"{OK}", "Derived_a@x", "2024-05-06 07:08:09", "18191", "X'01'", "X'02'", true, true},
        {"{Q1}", "Derived_b@x", "2024-05-06 07:08:09", "1", "X'01'", "X'02'", true, true},
        {"{Q65534}", "Derived_c@x", "2024-05-06 07:08:09", "65534", "X'01'", "X'02'", true, true},
        {"{Q65535}", "Derived_d@x", "2024-05-06 07:08:09", "65535", "X'01'", "X'02'", false, true},
        {"{Q0}", "Derived_e@x", "2024-05-06 07:08:09", "0", "X'01'", "X'02'", false, true},
        {"{NONAME}", "", "2024-05-06 07:08:09", "18191", "X'01'", "X'02'", false, false},
        {"{NOEXT}", "Derived_f@x", "2024-05-06 07:08:09", "18191", "X''", "X'02'", false, true},
        {"{NOVAL}", "Derived_g@x", "2024-05-06 07:08:09", "18191", "X'01'", "X''", false, true},
        {"{NODATE}", "Derived_h@x", "no date", "18191", "X'01'", "X'02'", true, false},
    };
    // A second, separate connection writes the rows; it is closed before config reads them.
    sqlite3* db = Raw();
    for (const Row& r : rows) {
        // The columns are spliced in as SQL literals: QUALITIES as a bare integer and the blobs as
        // X'..' hex literals, where X'' is an empty blob.
        ASSERT_TRUE(Exec(db, std::string("INSERT INTO KEYS (GUID, NAME, DATE, QUALITIES, EXTENSION, "
                                         "VALUE, PW) VALUES ('") +
                                 r.guid + "', '" + r.name + "', '" + r.date + "', " + r.qualities +
                                 ", " + r.extension + ", " + r.value + ", 'pw');"))
            << r.guid;
    }
    sqlite3_close(db);

    std::vector<KeyItem> keys;
    ASSERT_TRUE(config->ListKeys(keys));
    for (const Row& r : rows) {
        Key key = MakeKey("{before}", "before");
        // Every key starts as "{before}", so a refused row can be told from a read one.
        EXPECT_EQ(config->GetKey(r.guid, key), r.gettable) << r.guid;
        if (r.gettable) {
            EXPECT_EQ(key.guid, r.guid);
            EXPECT_EQ(key.value, std::vector<uint8_t>{0x02});
        } else {
            // A refused row leaves the output key exactly as MakeKey built it: name and value
            // alike.
            EXPECT_EQ(key.name, "before") << r.guid << ": left as it was";
            EXPECT_EQ(key.value, MakeKey("", "").value) << r.guid;
        }
        bool listed = false;
        // A row counts as listed when its GUID appears anywhere in the list, whatever the order.
        for (const KeyItem& item : keys) listed = listed || item.guid == r.guid;
        EXPECT_EQ(listed, r.listed) << r.guid;
    }
    Key ok;
    ASSERT_TRUE(config->GetKey("{OK}", ok));
    // The stored text 2024-05-06 07:08:09 must read as that same UTC instant; tm_hour staying 7
    // shows no shift into the local zone.
    EXPECT_EQ(SecondsOf(ok.date), SecondsOf(Utc(2024, 5, 6, 7, 8, 9)));
    EXPECT_EQ(ok.date.tm_hour, 7) << "no time-zone conversion";
}

// RenameKey changes the name and also sets the key's date to the current time.
TEST_F(KeyDatabaseTest, RenameGivesTheNewNameAndTheCurrentTime) {
    ASSERT_TRUE(config->AddKey(MakeKey("{R}", kWork), "pw"));
    sqlite3* db = Raw();
    // Every row is backdated first, so a date of "now" after the rename can only come from
    // RenameKey.
    ASSERT_TRUE(Exec(db, "UPDATE KEYS SET DATE = '2001-02-03 04:05:06';"));
    sqlite3_close(db);
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config->ListKeys(keys));
    ASSERT_EQ(keys.size(), 1u);
    // ListKeys reports the stored date as it is, here the backdated one.
    EXPECT_EQ(SecondsOf(keys[0].date), SecondsOf(Utc(2001, 2, 3, 4, 5, 6)));

    ASSERT_TRUE(config->RenameKey("{R}", "Derived_Play@2024-01-02T03:04:05Z"));
    ASSERT_TRUE(config->ListKeys(keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].name, "Derived_Play@2024-01-02T03:04:05Z");
    // After the rename, the backdated date has been replaced by the current time.
    EXPECT_TRUE(IsNow(keys[0].date));
}

// KeyNameExists compares its argument with the display part of each stored name, matching case
// exactly.
TEST_F(KeyDatabaseTest, KeyNameExistsComparesDisplayNames) {
    // An empty name is never found, and nothing is found before any key is stored.
    EXPECT_FALSE(config->KeyNameExists(""));
    EXPECT_FALSE(config->KeyNameExists("Work"));
    ASSERT_TRUE(config->AddKey(MakeKey("{W}", kWork), "pw"));
    ASSERT_TRUE(config->AddKey(MakeKey("{A}", "Derived_a_b@c@2024-01-02T03:04:05Z"), "pw"));
    EXPECT_TRUE(config->KeyNameExists("Work"));
    // "work" differs from the stored display name "Work" only in case, and still is not found.
    EXPECT_FALSE(config->KeyNameExists("work"));
    // The full stored name, prefix and time included, is not a display name and does not match.
    EXPECT_FALSE(config->KeyNameExists(kWork));
    // The display part keeps its inner '_' and '@': "Derived_a_b@c@2024-..." yields "a_b@c", so
    // the name is cut at the last '@'.
    EXPECT_TRUE(config->KeyNameExists("a_b@c"));
}

TEST_F(KeyDatabaseTest, EmptyOrTruncatedPasswords) {
    // An empty password is stored, but GetKeyPassword reports it as missing.
    ASSERT_TRUE(config->AddKey(MakeKey("{E}", kWork), ""));
    // The buffer is filled with 'x' so the failed call below can be seen to leave it unchanged.
    std::vector<char> password{'x'};
    EXPECT_FALSE(config->GetKeyPassword("{E}", password));
    EXPECT_EQ(password, std::vector<char>{'x'});
    // A password is text: it ends at its first zero byte.
    ASSERT_TRUE(config->AddKey(MakeKey("{Z}", kWork), std::string_view("abc\0def", 7)));
    ASSERT_TRUE(config->GetKeyPassword("{Z}", password));
    // Only "abc" comes back, followed by the terminating zero GetKeyPassword appends.
    EXPECT_EQ(password, (std::vector<char>{'a', 'b', 'c', '\0'}));
}

TEST_F(KeyDatabaseTest, LastUsedKeyIsRememberedPerTargetAndReplaced) {
    EXPECT_EQ(config->GetLastUsedKey("obpyx"), "");
    ASSERT_TRUE(config->SetLastUsedKey("obpyx", "{FIRST}"));
    ASSERT_TRUE(config->SetLastUsedKey("other", "{OTHER}"));
    // Setting a target a second time replaces its key rather than adding a row.
    ASSERT_TRUE(config->SetLastUsedKey("obpyx", "{SECOND}"));
    EXPECT_EQ(config->GetLastUsedKey("obpyx"), "{SECOND}");
    EXPECT_EQ(config->GetLastUsedKey("other"), "{OTHER}");
    // Targets match byte for byte: "OBPYX" is another target with nothing stored.
    EXPECT_EQ(config->GetLastUsedKey("OBPYX"), "") << "targets compare exactly";
    // One row per target shows the replacement kept no stale entry.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM LASTUSEDKEYS WHERE TARGET = 'obpyx';"), "1\n");
}

// FORMAT is stored inverted: the raw column shows 0 written as 1 and 1 or 5 written as 0, and
// reading maps it back.
TEST_F(KeyDatabaseTest, ObservedFilesStoreTheInverseFormat) {
    const std::tm date = Utc(2024, 3, 4, 5, 6, 7);
    // The format values passed in are 1, 0 and 5; the query below shows them stored as 0, 1 and 0.
    ASSERT_TRUE(config->AddObservedFile("standard.pdf", "h1", "/data/standard.pdf.qelvox", "{K}", 1, date));
    ASSERT_TRUE(config->AddObservedFile("client.pdf", "h2", "/data/client.pdf", "{K}", 0, date));
    ASSERT_TRUE(config->AddObservedFile("other.pdf", "h3", "/data/other.pdf", "{K}", 5, date));
    EXPECT_EQ(Query("SELECT HASH, FORMAT, MODIFICATIONDATE FROM OBSERVEDFILES ORDER BY HASH;"),
              "h1|0|2024-03-04 05:06:07\nh2|1|2024-03-04 05:06:07\nh3|0|2024-03-04 05:06:07\n");

    sqlite3* db = Raw();
    // Raw rows with stored FORMAT 1, 7 and 0 check the reading direction.
    ASSERT_TRUE(Exec(db, "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('r1', 'a', 'p', 'k', 1, '2024-01-01 00:00:00');"
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('r7', 'a', 'p', 'k', 7, '2024-01-01 00:00:00');"
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('r0', 'a', 'p', 'k', 0, '2024-01-01 00:00:00');"));
    sqlite3_close(db);

    std::vector<ObservedFile> files;
    ASSERT_TRUE(config->ListObservedFiles(files));
    std::map<std::string, ObservedFile> byHash;
    for (const ObservedFile& f : files) byHash[f.hash] = f;
    // Six records: three added through config and three inserted raw.
    ASSERT_EQ(byHash.size(), 6u);
    // Reading gives 0 only for a stored 1 and gives 1 for anything else: h1 (0) gives 1, h2 (1)
    // gives 0, r1 (1) gives 0, r7 (7) gives 1, r0 (0) gives 1.
    EXPECT_EQ(byHash["h1"].format, 1);
    EXPECT_EQ(byHash["h2"].format, 0);
    EXPECT_EQ(byHash["r1"].format, 0);
    EXPECT_EQ(byHash["r7"].format, 1);
    EXPECT_EQ(byHash["r0"].format, 1);
    const ObservedFile& h1 = byHash["h1"];
    EXPECT_EQ(h1.name, "standard.pdf");
    EXPECT_EQ(h1.path, "/data/standard.pdf.qelvox");
    EXPECT_EQ(h1.keyGuid, "{K}");
    // The modification date comes back as the same UTC instant that was stored.
    EXPECT_EQ(SecondsOf(h1.modificationDate), SecondsOf(date));
}

// A record's time keeps the fraction of its second, in a date text SQLite reads too; rows of
// whole seconds (written before) still read, with no fraction.
TEST_F(KeyDatabaseTest, ObservedFileTimesKeepFractionsOfASecond) {
    // The optional last argument of AddObservedFile and UpdateObservedFileDate is a count of
    // nanoseconds within the second.
    const std::tm date = Utc(2024, 3, 4, 5, 6, 7);
    ASSERT_TRUE(config->AddObservedFile("fine.txt", "f1", "/p1", "{K}", 1, date, 304000000));
    // With no nanoseconds given, the date is written as whole seconds with no fraction.
    ASSERT_TRUE(config->AddObservedFile("whole.txt", "w1", "/p2", "{K}", 1, date));
    // An explicit 0 still writes the nine-digit fraction, so it stays distinct from "not given".
    ASSERT_TRUE(config->AddObservedFile("zero.txt", "z1", "/p3", "{K}", 1, date, 0));
    // strftime('%s') gives the same 1709528767 for all three texts, so SQLite's own date functions
    // parse the fractional form too.
    EXPECT_EQ(Query("SELECT HASH, MODIFICATIONDATE, strftime('%s', MODIFICATIONDATE) FROM OBSERVEDFILES ORDER BY HASH;"),
              "f1|2024-03-04 05:06:07.304000000|1709528767\n"
              "w1|2024-03-04 05:06:07|1709528767\n"
              "z1|2024-03-04 05:06:07.000000000|1709528767\n");
    // 999999999 is the largest accepted fraction; the update also moves the date one second on.
    ASSERT_TRUE(config->UpdateObservedFileDate("whole.txt", "w1", Utc(2024, 3, 4, 5, 6, 8), 999999999));
    // 1000000000 nanoseconds is a whole second, out of range, and the update is refused.
    EXPECT_FALSE(config->UpdateObservedFileDate("whole.txt", "w1", date, 1000000000));

    std::vector<ObservedFile> files;
    ASSERT_TRUE(config->ListObservedFiles(files));
    std::map<std::string, ObservedFile> byHash;
    for (const ObservedFile& f : files) byHash[f.hash] = f;
    ASSERT_EQ(byHash.size(), 3u);
    EXPECT_EQ(SecondsOf(byHash["f1"].modificationDate), SecondsOf(date));
    EXPECT_EQ(byHash["f1"].modificationNanoseconds, 304000000);
    EXPECT_EQ(byHash["z1"].modificationNanoseconds, 0);
    // w1 now holds the updated time, one second after the original date.
    EXPECT_EQ(SecondsOf(byHash["w1"].modificationDate), SecondsOf(date) + 1);
    EXPECT_EQ(byHash["w1"].modificationNanoseconds, 999999999);

    // A row of whole seconds, as older programs wrote it.
    sqlite3* db = Raw();
    // 'old' has no fraction and 'short' has a one-digit fraction.
    ASSERT_TRUE(Exec(db, "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('old', 'a', 'p', 'k', 0, '2024-01-01 00:00:00');"
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('short', 'a', 'p', 'k', 0, '2024-01-01 00:00:00.5');"));
    sqlite3_close(db);
    ASSERT_TRUE(config->ListObservedFiles(files));
    byHash.clear();
    for (const ObservedFile& f : files) byHash[f.hash] = f;
    // A date with no fraction reads back as -1 nanoseconds, telling "not recorded" apart from
    // zero.
    EXPECT_EQ(byHash["old"].modificationNanoseconds, -1);
    EXPECT_EQ(SecondsOf(byHash["old"].modificationDate), SecondsOf(Utc(2024, 1, 1, 0, 0, 0)));
    // A short fraction is scaled to nine digits: ".5" reads as 500000000.
    EXPECT_EQ(byHash["short"].modificationNanoseconds, 500000000);
}

// A record is found by name and hash together, each compared without regard to case.
TEST_F(KeyDatabaseTest, ObservedFileHashAndNameCompareWithoutCase) {
    const std::tm date = Utc(2024, 3, 4, 5, 6, 7);
    ASSERT_TRUE(config->AddObservedFile("Report.pdf", "abcdef", "/p", "{K}", 1, date));
    // Same name, and a hash differing only in case: the record already exists and the add is
    // refused.
    EXPECT_FALSE(config->AddObservedFile("Report.pdf", "ABCDEF", "/q", "{K}", 1, date));

    // Both name and hash differ in case from what was stored, yet the update still finds the
    // record.
    ASSERT_TRUE(config->UpdateObservedFileDate("report.PDF", "ABCdef", Utc(2025, 6, 7, 8, 9, 10)));
    EXPECT_EQ(Query("SELECT MODIFICATIONDATE FROM OBSERVEDFILES;"), "2025-06-07 08:09:10\n");
    // Another name under the same hash is another record: nothing changes.
    ASSERT_TRUE(config->UpdateObservedFileDate("other.pdf", "abcdef", Utc(2026, 1, 1, 0, 0, 0)));
    // A delete that matches no record also succeeds and removes nothing.
    ASSERT_TRUE(config->DeleteObservedFile("other.pdf", "abcdef"));
    EXPECT_EQ(Query("SELECT MODIFICATIONDATE FROM OBSERVEDFILES;"), "2025-06-07 08:09:10\n");

    // The delete matches regardless of case, leaving the table empty.
    ASSERT_TRUE(config->DeleteObservedFile("REPORT.pdf", "abcDEF"));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM OBSERVEDFILES;"), "0\n");
}

// ListObservedFiles drops any row with an empty HASH, NAME, PATH or KEYGUID, or a date it cannot
// read.
TEST_F(KeyDatabaseTest, ListObservedFilesSkipsIncompleteRows) {
    std::vector<KeyItem> none;
    ASSERT_TRUE(config->ListKeys(none));  // creates the file and its tables
    sqlite3* db = Raw();
    ASSERT_TRUE(Exec(db,
                     "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('ok', 'n', 'p', 'k', 0, '2024-01-01 00:00:00');"
                     "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('nopath', 'n', '', 'k', 0, '2024-01-01 00:00:00');"
                     "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('noname', '', 'p', 'k', 0, '2024-01-01 00:00:00');"
                     "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('nokey', 'n', 'p', '', 0, '2024-01-01 00:00:00');"
                     "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('', 'n', 'p', 'k', 0, '2024-01-01 00:00:00');"
                     "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) VALUES ('nodate', 'n', 'p', 'k', 0, 'soon');"));
    sqlite3_close(db);
    // The vector starts with three default entries; the result must replace them, not add to them.
    std::vector<ObservedFile> files(3);
    ASSERT_TRUE(config->ListObservedFiles(files));
    // Of the six raw rows only 'ok' is complete; each of the other five lacks one required value.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].hash, "ok");
}

// A table without a HASH column is of an older layout; ListObservedFiles throws its rows away and
// makes the table anew.
TEST_F(KeyDatabaseTest, ObservedFilesOfAnEarlierLayoutAreDroppedAndMadeAnew) {
    ASSERT_TRUE(config->AddObservedFile("kept.pdf", "kept", "/p", "{K}", 1, Utc(2024, 1, 1, 0, 0, 0)));
    std::vector<ObservedFile> files;
    ASSERT_TRUE(config->ListObservedFiles(files));
    EXPECT_EQ(files.size(), 1u) << "a table with HASH keeps its rows";

    sqlite3* db = Raw();
    // The table is replaced by one with no HASH column, holding one row.
    ASSERT_TRUE(Exec(db, "DROP TABLE OBSERVEDFILES;"
                         "CREATE TABLE OBSERVEDFILES (NAME TEXT NOT NULL, PATH TEXT NOT NULL, "
                         "KEYGUID TEXT NOT NULL, FORMAT INTEGER NOT NULL, MODIFICATIONDATE DATETIME NOT NULL);"
                         "INSERT INTO OBSERVEDFILES VALUES ('old.pdf', '/p', '{K}', 0, '2024-01-01 00:00:00');"));
    sqlite3_close(db);

    // The listing succeeds but finds nothing, since the old rows cannot be keyed by hash.
    ASSERT_TRUE(config->ListObservedFiles(files));
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(Query("SELECT COUNT(*) FROM OBSERVEDFILES;"), "0\n");
    EXPECT_NE(Query("SELECT NAME FROM pragma_table_info('OBSERVEDFILES');").find("HASH"),
              std::string::npos);
}

// The record of a viewing copy keeps the file it came from (SOURCE, added to the table later):
// a table of the layout before it gets the column and keeps its rows, which load with no file
// known, and rows written as earlier versions write them still load.
TEST_F(KeyDatabaseTest, ObservedFilesGainTheirSourceAndEarlierRowsStillLoad) {
    // An AddObservedFile first makes sure config.dat and its tables exist before the table is
    // replaced.
    ASSERT_TRUE(config->AddObservedFile("first.pdf", "first", "/p", "{K}", 1, Utc(2024, 1, 1, 0, 0, 0)));
    sqlite3* db = Raw();
    // This table has HASH but no SOURCE column.
    ASSERT_TRUE(Exec(db, "DROP TABLE OBSERVEDFILES;"
                         "CREATE TABLE OBSERVEDFILES (HASH TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, NAME TEXT NOT NULL "
                         "COLLATE NOCASE, PATH TEXT NOT NULL, KEYGUID TEXT NOT NULL, FORMAT INTEGER NOT NULL, "
                         "MODIFICATIONDATE DATETIME NOT NULL );"
                         "INSERT INTO OBSERVEDFILES VALUES ('earlier', 'e.pdf', '/e', '{K}', 0, '2024-01-01 00:00:00');"));
    sqlite3_close(db);

    std::vector<ObservedFile> files;
    // The listing adds SOURCE and keeps the existing row rather than dropping it.
    ASSERT_TRUE(config->ListObservedFiles(files));
    ASSERT_EQ(files.size(), 1u) << "the rows of the earlier layout were lost";
    EXPECT_EQ(files[0].hash, "earlier");
    EXPECT_FALSE(files[0].source.known);

    // Values near the ends of their ranges (a device close to 2^64, nanosecond timestamps) check
    // that the identity is written and read without loss.
    FileIdentity source;
    source.known = true;
    source.device = 0xFFFFFFFFFFFFFFF0ull;
    source.inode = 1234567890123ull;
    source.size = 4096 + 17;
    source.modified = 1700000000123456789ll;
    source.changed = 1700000001987654321ll;
    source.content = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The source is attached to an existing record found by name and hash.
    ASSERT_TRUE(config->UpdateObservedFileSource("e.pdf", "earlier", source));
    ASSERT_TRUE(config->AddObservedFile("new.pdf", "new", "/n", "{K}", 1, Utc(2024, 1, 1, 0, 0, 0)));
    // An earlier version writes its rows naming its columns; they load with no file known.
    db = Raw();
    // Raw rows: no SOURCE, a SOURCE that is not numbers, five numbers with no digest, and five
    // numbers with a sixth field that is not taken as a digest.
    ASSERT_TRUE(Exec(db, "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE) "
                         "VALUES ('older', 'o.pdf', '/o', '{K}', 0, '2024-01-01 00:00:00');"
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE, SOURCE) "
                         "VALUES ('garbled', 'g.pdf', '/g', '{K}', 0, '2024-01-01 00:00:00', '1 2 x');"
                         // The identity as the version before the content digest wrote it.
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE, SOURCE) "
                         "VALUES ('digestless', 'd.pdf', '/d', '{K}', 0, '2024-01-01 00:00:00', '1 2 3 4 5');"
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE, SOURCE) "
                         "VALUES ('baddigest', 'b.pdf', '/b', '{K}', 0, '2024-01-01 00:00:00', '1 2 3 4 5 XYZ');"));
    sqlite3_close(db);
    ASSERT_TRUE(config->ListObservedFiles(files));
    std::map<std::string, ObservedFile> byHash;
    for (const ObservedFile& f : files) byHash[f.hash] = f;
    // Six records: earlier, new and the four raw rows.
    ASSERT_EQ(byHash.size(), 6u);
    const FileIdentity& read = byHash["earlier"].source;
    EXPECT_TRUE(read.known);
    EXPECT_TRUE(read.SameState(source));
    EXPECT_EQ(read.device, source.device);
    EXPECT_EQ(read.content, source.content);
    EXPECT_TRUE(byHash["digestless"].source.known);
    // The fifth number of a SOURCE is the changed time, so '1 2 3 4 5' gives 5.
    EXPECT_EQ(byHash["digestless"].source.changed, 5);
    EXPECT_EQ(byHash["digestless"].source.content, "");
    // A sixth field that is not accepted as a digest makes the whole identity unknown, not just
    // its digest.
    EXPECT_FALSE(byHash["baddigest"].source.known);
    EXPECT_FALSE(byHash["new"].source.known);
    EXPECT_FALSE(byHash["older"].source.known);
    EXPECT_FALSE(byHash["garbled"].source.known);

    // Forgetting the file again.
    ASSERT_TRUE(config->UpdateObservedFileSource("e.pdf", "earlier", FileIdentity()));
    // Three rows have no SOURCE: 'earlier', after it is reset to an unknown identity, plus 'new'
    // and 'older'; the other three keep their text.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM OBSERVEDFILES WHERE SOURCE IS NULL;"), "3\n");
}

// Earlier versions read SOURCE as exactly five numbers, and check a write-back against them only
// when they can: a new record keeps that form there, and what they do not read (the content
// digest, the folder) stands in a column of its own, which they never name. Rows of the layout
// before that column, with five numbers or with the digest as a sixth, keep loading; details that
// belong to another SOURCE (an earlier version recorded the file its write-back made) are not
// taken.
TEST_F(KeyDatabaseTest, SourceKeepsTheFormEarlierVersionsReadAndTheDetailsStandBeside) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::vector<ObservedFile> files;
    // Listing first makes sure config.dat and its tables exist before the table is replaced by the
    // older one.
    ASSERT_TRUE(config->ListObservedFiles(files));
    // The table as the version before the content digest left it.
    sqlite3* db = Raw();
    // The table is rebuilt with SOURCE but without the column for the further details; 'five'
    // holds five numbers and 'six' adds the digest as a sixth field.
    ASSERT_TRUE(Exec(db, "DROP TABLE OBSERVEDFILES;"
                         "CREATE TABLE OBSERVEDFILES (HASH TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, NAME TEXT NOT NULL "
                         "COLLATE NOCASE, PATH TEXT NOT NULL, KEYGUID TEXT NOT NULL, FORMAT INTEGER NOT NULL, "
                         "MODIFICATIONDATE DATETIME NOT NULL );"
                         "ALTER TABLE OBSERVEDFILES ADD COLUMN SOURCE TEXT;"
                         "INSERT INTO OBSERVEDFILES VALUES ('five', 'f.pdf', '/f', '{K}', 0, '2024-01-01 00:00:00', "
                         "'11 12 13 14 15');"
                         "INSERT INTO OBSERVEDFILES VALUES ('six', 's.pdf', '/s', '{K}', 0, '2024-01-01 00:00:00', "
                         "'21 22 23 24 25 " + digest + "');"));
    sqlite3_close(db);

    FileIdentity source;
    source.known = true;
    source.device = 0xFFFFFFFFFFFFFFF0ull;
    source.inode = 1234567890123ull;
    source.size = 4096 + 17;
    source.modified = 1700000000123456789ll;
    // A negative changed time checks that the sign survives in SOURCE.
    source.changed = -1700000001987654321ll;
    source.content = digest;
    source.folderKnown = true;
    source.folderDevice = 77;
    source.folderInode = 0xFFFFFFFFFFFFFFFEull;
    ASSERT_TRUE(config->AddObservedFile("n.pdf", "new", "/n", "{K}", 1, Utc(2024, 1, 1, 0, 0, 0)));
    ASSERT_TRUE(config->UpdateObservedFileSource("n.pdf", "new", source));
    // A second identity shares the digest but has no folder and its own inode, so its details can
    // be told apart from the first's.
    FileIdentity digestOnly = source;
    digestOnly.folderKnown = false;
    digestOnly.inode = 5;
    ASSERT_TRUE(config->AddObservedFile("d.pdf", "digestonly", "/d", "{K}", 1, Utc(2024, 1, 1, 0, 0, 0)));
    ASSERT_TRUE(config->UpdateObservedFileSource("d.pdf", "digestonly", digestOnly));

    // What an earlier version reads.
    EXPECT_EQ(Query("SELECT SOURCE FROM OBSERVEDFILES WHERE HASH = 'new';"),
              "18446744073709551600 1234567890123 4113 1700000000123456789 -1700000001987654321\n");

    // Reading must join each record's SOURCE to its details column again.
    ASSERT_TRUE(config->ListObservedFiles(files));
    std::map<std::string, FileIdentity> byHash;
    for (const ObservedFile& f : files) byHash[f.hash] = f.source;
    // Four records: five, six, new and digestonly.
    ASSERT_EQ(byHash.size(), 4u);
    const FileIdentity& read = byHash["new"];
    EXPECT_TRUE(read.known);
    EXPECT_TRUE(read.SameState(source));
    EXPECT_EQ(read.changed, source.changed);
    EXPECT_EQ(read.content, digest);
    EXPECT_TRUE(read.folderKnown);
    EXPECT_EQ(read.folderDevice, 77u);
    EXPECT_EQ(read.folderInode, source.folderInode);
    EXPECT_EQ(byHash["digestonly"].content, digest);
    EXPECT_EQ(byHash["digestonly"].inode, 5u);
    EXPECT_FALSE(byHash["digestonly"].folderKnown);
    // A five-number SOURCE loads as known, with no digest and no folder.
    EXPECT_TRUE(byHash["five"].known);
    EXPECT_EQ(byHash["five"].changed, 15);
    EXPECT_EQ(byHash["five"].content, "");
    EXPECT_FALSE(byHash["five"].folderKnown);
    // A six-field SOURCE of the older layout still supplies its digest.
    EXPECT_TRUE(byHash["six"].known);
    EXPECT_EQ(byHash["six"].inode, 22u);
    EXPECT_EQ(byHash["six"].content, digest);

    // An earlier version's write-back records the file it made in SOURCE alone (its rows name
    // their columns, so the table's further column does not stand in their way).
    db = Raw();
    // The SOURCE of 'new' is overwritten by raw SQL, leaving its details column as it was; 'older'
    // names its columns and so is unaffected by the extra column.
    ASSERT_TRUE(Exec(db, "UPDATE OBSERVEDFILES SET SOURCE = '31 32 33 34 35' WHERE HASH = 'new';"
                         "INSERT INTO OBSERVEDFILES (HASH, NAME, PATH, KEYGUID, FORMAT, MODIFICATIONDATE, SOURCE) "
                         "VALUES ('older', 'o.pdf', '/o', '{K}', 0, '2024-01-01 00:00:00', '41 42 43 44 45');"));
    sqlite3_close(db);
    ASSERT_TRUE(config->ListObservedFiles(files));
    byHash.clear();
    for (const ObservedFile& f : files) byHash[f.hash] = f.source;
    EXPECT_TRUE(byHash["new"].known);
    // The numbers now come from the overwritten SOURCE, so inode is 32.
    EXPECT_EQ(byHash["new"].inode, 32u);
    // The details recorded for the earlier SOURCE, digest and folder alike, are dropped, not
    // attached to the new numbers.
    EXPECT_EQ(byHash["new"].content, "") << "the digest of the file before was taken for the new one's";
    EXPECT_FALSE(byHash["new"].folderKnown);
    EXPECT_TRUE(byHash["older"].known);
    // The third number of a SOURCE is the size, so '41 42 43 44 45' gives 43.
    EXPECT_EQ(byHash["older"].size, 43);
}

// No operation keeps config.dat open after it returns, whether it succeeds or fails.
TEST_F(KeyDatabaseTest, EveryOperationLeavesTheFileClosed) {
    const std::tm date = Utc(2024, 1, 1, 0, 0, 0);
    Key key = MakeKey("{C}", kWork);
    std::vector<KeyItem> keys;
    std::vector<ObservedFile> files;
    std::vector<char> password;
    // Their results do not matter here; the sequence runs from adding a key and a file through to
    // deleting both, so each kind of call meets a real row.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"AddKey", [&] { config->AddKey(key, "pw"); }},
        {"ListKeys", [&] { config->ListKeys(keys); }},
        {"GetKey", [&] { config->GetKey("{C}", key); }},
        {"GetKey missing", [&] { config->GetKey("{none}", key); }},
        {"RenameKey", [&] { config->RenameKey("{C}", kWork); }},
        {"KeyExists", [&] { config->KeyExists("{C}"); }},
        {"KeyNameExists", [&] { config->KeyNameExists("Work"); }},
        {"GetKeyPassword", [&] { config->GetKeyPassword("{C}", password); }},
        {"SetLastUsedKey", [&] { config->SetLastUsedKey("obpyx", "{C}"); }},
        {"GetLastUsedKey", [&] { config->GetLastUsedKey("obpyx"); }},
        {"GetLastUsedKey unset", [&] { config->GetLastUsedKey("never"); }},
        {"AddObservedFile", [&] { config->AddObservedFile("n", "h", "p", "{C}", 1, date); }},
        {"AddObservedFile again", [&] { config->AddObservedFile("n", "h", "p", "{C}", 1, date); }},
        {"UpdateObservedFileDate", [&] { config->UpdateObservedFileDate("n", "h", date); }},
        {"UpdateObservedFileSource", [&] { config->UpdateObservedFileSource("n", "h", FileIdentity()); }},
        {"ListObservedFiles", [&] { config->ListObservedFiles(files); }},
        {"DeleteObservedFile", [&] { config->DeleteObservedFile("n", "h"); }},
        {"DeleteKey", [&] { config->DeleteKey("{C}"); }},
    };
    for (const auto& [name, run] : operations) {
        run();
        // After each call no descriptor in the process may point at the database or its journal.
        EXPECT_FALSE(HoldsDatabaseOpen(path)) << name;
    }
    EXPECT_TRUE(FileExists(path));
    // The file remains, and no rollback journal is left beside it.
    EXPECT_FALSE(FileExists(path + "-journal"));
}

// A hold keeps the file open from one operation to the next, and nested holds until the last
// one goes; the operations inside see each other's changes, and a program beside them can use
// the file meanwhile.
TEST_F(KeyDatabaseTest, HoldKeepsTheFileOpenAcrossOperationsUntilTheLastHoldGoes) {
    ASSERT_TRUE(config->AddKey(MakeKey("{A}", kWork), "pw"));
    EXPECT_FALSE(HoldsDatabaseOpen(path));
    {
        // HoldOpen returns a shared handle; while any handle lives, operations reuse one open file
        // instead of opening and closing it each time.
        std::shared_ptr<void> outer = config->HoldOpen();
        std::vector<KeyItem> keys;
        ASSERT_TRUE(config->ListKeys(keys));
        // The file opened by ListKeys stays open after the call returns, because of the hold.
        EXPECT_TRUE(HoldsDatabaseOpen(path));
        {
            std::shared_ptr<void> inner = config->HoldOpen();
            ASSERT_TRUE(config->AddKey(MakeKey("{B}", "Other@2024-01-01T00:00:00Z"), "pw"));
        }
        // The inner hold has gone but the outer one remains, so the file is still open.
        EXPECT_TRUE(HoldsDatabaseOpen(path));
        Key key;
        EXPECT_TRUE(config->GetKey("{B}", key));
        // Another connection reads and writes between the held operations.
        EXPECT_EQ(Query("SELECT COUNT(*) FROM KEYS;"), "2\n");
        // A separate connection deletes a key while the hold is in place; the held connection sees
        // the change.
        Query("DELETE FROM KEYS WHERE GUID = '{A}';");
        EXPECT_FALSE(config->KeyExists("{A}"));
        EXPECT_TRUE(HoldsDatabaseOpen(path));
    }
    // Once the last hold goes, the file is closed.
    EXPECT_FALSE(HoldsDatabaseOpen(path));
    std::vector<KeyItem> keys;
    ASSERT_TRUE(config->ListKeys(keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].guid, "{B}");
    // Operations after the holds go back to opening and closing the file on each call.
    EXPECT_FALSE(HoldsDatabaseOpen(path));
}

// ---- Key wipes its key bytes ----

TEST(Key, DestructionAndAssignmentWipeTheKeyBytes) {
    {
        // The key is on the heap so its destruction happens exactly at delete, between Watch and
        // the check.
        auto* key = new Key(MakeKey("{W}", kWork));
        Watch(key->value);
        delete key;
        EXPECT_TRUE(ReleasedAsZeros()) << "destructor";
    }
    {
        Key key = MakeKey("{W}", kWork);
        Key other = MakeKey("{O}", kWork);
        // MakeKey's value is 32 bytes, as length(VALUE) showed above; 64 bytes forces a new buffer
        // on assignment, so the old one is freed and can be checked.
        other.value.assign(64, 0x77);  // needs a larger buffer: the old one is released
        Watch(key.value);
        key = other;
        EXPECT_TRUE(ReleasedAsZeros()) << "copy assignment";
        EXPECT_EQ(key.value, other.value);
        Watch(key.value);
        // Assigning from a temporary takes the move assignment; the watched buffer must again be
        // zeroed when freed.
        key = MakeKey("{M}", kWork);
        EXPECT_TRUE(ReleasedAsZeros()) << "move assignment";
    }
    // A copy is a second copy of the key bytes, wiped by its own destructor.
    Key original = MakeKey("{W}", kWork);
    {
        // The copy owns a buffer of its own, watched here and freed when the copy leaves the
        // block.
        Key copy(original);
        Watch(copy.value);
    }
    EXPECT_TRUE(ReleasedAsZeros()) << "copy";
    // Wiping the copy's bytes must leave the original's value as MakeKey made it.
    EXPECT_EQ(original.value, MakeKey("", "").value);
}

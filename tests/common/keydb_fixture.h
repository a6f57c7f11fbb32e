// Fixture of the key-database tests: a fresh settings folder and keyring entry per test, the
// real UserSecret and a Config on config.dat.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "UserSecret.h"
#include "keydb_test_support.h"

namespace keydb_test {

inline vexmor::obpyx::Key MakeKey(const std::string& guid, const std::string& name,
                                  uint16_t qualities = 0x470F) {
    vexmor::obpyx::Key key;
    key.guid = guid;
    key.name = name;
    key.qualities = qualities;
    key.extension = {0x13, 0x00, 0x00, 0x04, 0x00, 0x05, 0x01, 0xA1, 0xB2};
    key.value.assign(32, 0);
    for (size_t i = 0; i < key.value.size(); ++i) key.value[i] = static_cast<uint8_t>(0xC0 + i);
    return key;
}

inline std::tm Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    return date;
}

class KeyDatabaseTest : public testing::Test {
protected:
    void SetUp() override { KeyringClear(); }
    void TearDown() override { KeyringClear(); }

    std::vector<uint8_t> StoredSecret() { return Unbase64(KeyringLookup()); }

    // A raw keyed connection for preparing and inspecting rows; closed by the caller.
    sqlite3* Raw() {
        sqlite3* db = OpenRaw(path, StoredSecret());
        EXPECT_NE(db, nullptr);
        return db;
    }

    // Runs SQL on the raw connection and returns the rows as "a|b\n" lines.
    std::string Query(const std::string& sql) {
        sqlite3* db = Raw();
        std::string rows;
        auto collect = [](void* target, int count, char** values, char**) -> int {
            auto* text = static_cast<std::string*>(target);
            for (int i = 0; i < count; ++i) {
                if (i > 0) *text += "|";
                *text += values[i] != nullptr ? values[i] : "NULL";
            }
            *text += "\n";
            return 0;
        };
        char* error = nullptr;
        if (db != nullptr && sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "");
        }
        sqlite3_free(error);
        sqlite3_close(db);
        return rows;
    }

    TempDir dir;
    std::string path = dir.File("config.dat");
    vexmor::obpyx::UserSecret secret{kEntryName};
    std::unique_ptr<vexmor::obpyx::Config> config =
        std::make_unique<vexmor::obpyx::Config>(path, &secret);
};

}  // namespace keydb_test

// Helpers shared by the key-database tests: temporary folders, files, external tools (the
// stock sqlite3, secret-tool, dbus-send, Debian's python3), child processes of the test
// program itself, and a raw keyed connection for preparing rows the operations cannot write.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace keydb_test {

// The keyring entry both programs use.
inline const char* const kEntryName = "JqVxeAfdjru";

// A fresh folder under the temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle);

// Runs a shell command; returns its exit status and fills output with its standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);
std::string Quote(const std::string& text);

// The keyring, through secret-tool.
void KeyringClear();
std::string KeyringLookup();  // the stored text, "" when there is none
void KeyringStore(const std::string& text);
// Object paths of the items whose attribute "name" is the entry name (Secret Service
// SearchItems over D-Bus), and the collection the alias "default" names.
std::vector<std::string> KeyringItemPaths();
std::string DefaultCollectionPath();

std::string Base64(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Unbase64(const std::string& text);
std::string Hex(const uint8_t* data, size_t size);

// Deciphers every page of a database file with AES-256-CBC under SHA-256(secret) and the fixed
// IV, independently of our code (Python cryptography), into plainPath.
bool DecipherDatabase(const std::vector<uint8_t>& secret, const std::string& path,
                      const std::string& plainPath);
// Runs SQL on a plain database with the stock sqlite3; returns its output (stderr included).
std::string StockSqlite(const std::string& path, const std::string& sql, int* status = nullptr);

// A raw connection through the enciphering VFS, keyed with secret; nullptr on failure.
sqlite3* OpenRaw(const std::string& path, const std::vector<uint8_t>& secret, int* rc = nullptr);
bool Exec(sqlite3* db, const std::string& sql);

// Child processes: the test program runs the routine registered under name instead of the
// tests when started with "--child NAME"; extraEnv entries ("VAR=value") are added.
using ChildRoutine = std::function<int()>;
std::map<std::string, ChildRoutine>& ChildRoutines();
struct ChildRegistration {
    ChildRegistration(const std::string& name, ChildRoutine routine) {
        ChildRoutines()[name] = std::move(routine);
    }
};
struct ChildResult {
    bool exited = false;
    int status = -1;  // exit status, or the signal number when it did not exit
};
ChildResult RunChild(const std::string& name, const std::vector<std::string>& extraEnv = {});
// Starts a child without waiting; returns its process id.
int StartChild(const std::string& name, const std::vector<std::string>& extraEnv = {});
ChildResult WaitChild(int pid);

}  // namespace keydb_test

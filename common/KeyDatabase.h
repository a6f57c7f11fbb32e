// The key database: keys with their passwords, the last-used key of each target and the
// records of observed viewing copies, in one SQLite file enciphered page by page. The file is
// opened at the start of every operation and closed at its end, unless a hold keeps it open for
// a run of operations (no lock is kept between two operations). Several programs may use the
// file at once: an operation waits a few seconds for the others (the file's locks, the lock on
// the settings folder) and then fails.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "IUserSecret.h"
#include "Key.h"
#include "KeyItem.h"
#include "ObservedFile.h"
#include "SecretState.h"

struct sqlite3;

namespace vexmor::obpyx {

class KeyDatabase {
public:
    // Stores both; nothing is opened yet. secret is not owned.
    KeyDatabase(const std::string& path, IUserSecret* secret);
    KeyDatabase(const KeyDatabase&) = delete;
    KeyDatabase& operator=(const KeyDatabase&) = delete;
    // Closes a connection left open and shuts the database library down.
    ~KeyDatabase();

    bool ListKeys(std::vector<KeyItem>& keys);
    bool AddKey(const Key& key, std::string_view passphrase);
    bool DeleteKey(const std::string& guid);
    bool GetKey(const std::string& guid, Key& key);
    bool RenameKey(const std::string& guid, const std::string& newName);
    bool KeyExists(const std::string& guid);
    bool KeyNameExists(const std::string& displayName);
    bool GetKeyPassword(const std::string& guid, std::vector<char>& passphrase);
    bool SetLastUsedKey(const std::string& target, const std::string& guid);
    std::string GetLastUsedKey(const std::string& target);
    bool AddObservedFile(const std::string& name, const std::string& hash,
                         const std::string& path, const std::string& keyGuid, int format,
                         const std::tm& modificationDate, long nanoseconds = -1);
    bool UpdateObservedFileDate(const std::string& name, const std::string& hash,
                                const std::tm& modificationDate, long nanoseconds = -1);
    bool DeleteObservedFile(const std::string& name, const std::string& hash);
    bool UpdateObservedFileSource(const std::string& name, const std::string& hash, const FileIdentity& source);
    bool ListObservedFiles(std::vector<ObservedFile>& files);

    // What the keyring said when the database was last opened (or was to be opened): whether
    // the secret was there, or why not. Asks the keyring only when no opening asked it yet, so a
    // caller whose operation failed learns why without a second lookup. A lost secret (the
    // keyring holds none although the database file has content) fails every operation, and no
    // new secret is made: one made now could never read the database.
    SecretState GetSecretState();

    // The errno value of the first system call that failed during the last operation of this
    // thread, 0 when none did (IConfig::GetLastError).
    int GetLastError() const;

    // While holds are taken, the connection an operation opens stays open for the next one, so
    // that a run of operations asks the keyring and opens the file once. Each Hold is matched
    // by one Release; the last Release closes the connection.
    void Hold();
    void Release();

private:
    class OperationScope;

    bool Open();
    void Close();
    bool Execute(const char* sql);
    bool CreateTables();
    // The state for a keyring that gave no secret for the existing database, or that failed.
    SecretState NoSecretState();
    SecretState FailureState(const std::exception& failure);

    std::string path_;
    IUserSecret* secret_;
    sqlite3* connection_ = nullptr;
    int holds_ = 0;
    SecretState secretState_ = SecretState::Unknown;
};

}  // namespace vexmor::obpyx

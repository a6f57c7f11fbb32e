// The key-database interface. Every operation reports a database or keyring failure through
// its result alone: it neither throws for such a failure nor logs.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Key.h"
#include "KeyItem.h"
#include "ObservedFile.h"
#include "SecretState.h"

namespace vexmor::obpyx {

class IConfig {
public:
    // Every stored key with a GUID, a name and a date, ordered by the lower-cased stored name.
    virtual bool ListKeys(std::vector<KeyItem>& keys) = 0;
    // Stores the key with its password and the current time; false when a key of that GUID
    // exists, the extension or value is empty, or the database failed.
    virtual bool AddKey(const Key& key, std::string_view passphrase) = 0;
    // True when no key of that GUID is stored any more (also when there was none).
    virtual bool DeleteKey(const std::string& guid) = 0;
    // Fills key with a usable stored key; key is left as it was on false.
    virtual bool GetKey(const std::string& guid, Key& key) = 0;
    // Gives the key of that GUID, if there is one, the stored name newName and the current time.
    virtual bool RenameKey(const std::string& guid, const std::string& newName) = 0;
    virtual bool KeyExists(const std::string& guid) = 0;
    // True when the display name of any stored key equals displayName byte for byte.
    virtual bool KeyNameExists(const std::string& displayName) = 0;
    // The stored password's bytes followed by one zero byte; the caller wipes them when done.
    virtual bool GetKeyPassword(const std::string& guid, std::vector<char>& passphrase) = 0;
    virtual bool SetLastUsedKey(const std::string& target, const std::string& guid) = 0;
    // The GUID remembered for target; "" when there is none or the database failed.
    virtual std::string GetLastUsedKey(const std::string& target) = 0;
    // The date is stored with the fraction of its second when nanoseconds is 0 or more (SQLite's
    // date text with a fraction, "YYYY-MM-DD HH:MM:SS.nnnnnnnnn"), with whole seconds otherwise.
    virtual bool AddObservedFile(const std::string& name, const std::string& hash,
                                 const std::string& path, const std::string& keyGuid, int format,
                                 const std::tm& modificationDate, long nanoseconds = -1) = 0;
    virtual bool UpdateObservedFileDate(const std::string& name, const std::string& hash,
                                        const std::tm& modificationDate, long nanoseconds = -1) = 0;
    virtual bool DeleteObservedFile(const std::string& name, const std::string& hash) = 0;
    // Records the file the copy with that name in that folder came from, as it is now. The
    // default keeps nothing and returns false.
    virtual bool UpdateObservedFileSource(const std::string& name, const std::string& hash,
                                          const FileIdentity& source) {
        (void)name;
        (void)hash;
        (void)source;
        return false;
    }
    // Every complete record, in no particular order.
    virtual bool ListObservedFiles(std::vector<ObservedFile>& files) = 0;
    // Keeps the database open from one operation to the next while the returned object lives,
    // so that a run of operations asks the keyring and opens the file once; no lock is kept
    // between operations. The default keeps nothing open.
    virtual std::shared_ptr<void> HoldOpen() { return nullptr; }
    // Whether the keyring gave the database's secret when the database was last opened, or why
    // it did not; tells a failed operation's keyring cause from the database's own. Asks the
    // keyring only when no operation did yet. The default has no keyring.
    virtual SecretState GetSecretState() { return SecretState::Available; }
    // Why the last operation of the calling thread failed: the errno value of the first system
    // call that failed in it (ENOSPC for a full disk, EACCES for a database file that may not be
    // opened), 0 when it failed for no system cause (no such key, a damaged database, the
    // keyring): it tells a database that could not be used from a missing key. After a successful change, a value other than
    // 0 is a failure after the change was made durable (giving back the file's lock), which
    // left the change in place. The default has no system calls.
    virtual int GetLastError() { return 0; }
    virtual ~IConfig() = default;
};

}  // namespace vexmor::obpyx

/*
 * Forwards each IConfig operation unchanged to the KeyDatabase built in the constructor, returning
 * its results as they are; the caller reads the reason for a false result through GetLastError,
 * which asks the same database. Only HoldOpen adds logic of its own, turning the database's Hold
 * and Release pair into a shared token. No call here opens anything itself: whatever the database
 * does lazily happens inside the forwarded call.
 */
#include "Config.h"

#include "KeyDatabase.h"

namespace vexmor::obpyx {

// The raw secret pointer goes straight to the KeyDatabase, which is where the Config's requirement
// that it outlive the object comes from.
Config::Config(const std::string& path, IUserSecret* secret)
    : database_(std::make_unique<KeyDatabase>(path, secret)) {}

// Defined here, where KeyDatabase is a complete type, because destroying the unique_ptr needs its
// definition and the header only declares it.
Config::~Config() = default;

// Hold is taken now, and Release runs when the last copy of the returned token is destroyed, since
// a shared_ptr built from nullptr with a deleter still calls that deleter.
std::shared_ptr<void> Config::HoldOpen() {
    database_->Hold();
    // The lambda keeps a raw pointer to the database, so every copy of the token must be gone
    // before the Config is destroyed.
    KeyDatabase* database = database_.get();
    return std::shared_ptr<void>(nullptr, [database](void*) { database->Release(); });
}

SecretState Config::GetSecretState() { return database_->GetSecretState(); }

int Config::GetLastError() { return database_->GetLastError(); }

bool Config::ListKeys(std::vector<KeyItem>& keys) { return database_->ListKeys(keys); }

bool Config::AddKey(const Key& key, std::string_view passphrase) {
    return database_->AddKey(key, passphrase);
}

bool Config::DeleteKey(const std::string& guid) { return database_->DeleteKey(guid); }

bool Config::GetKey(const std::string& guid, Key& key) { return database_->GetKey(guid, key); }

bool Config::RenameKey(const std::string& guid, const std::string& newName) {
    return database_->RenameKey(guid, newName);
}

bool Config::KeyExists(const std::string& guid) { return database_->KeyExists(guid); }

bool Config::KeyNameExists(const std::string& displayName) {
    return database_->KeyNameExists(displayName);
}

bool Config::GetKeyPassword(const std::string& guid, std::vector<char>& passphrase) {
    return database_->GetKeyPassword(guid, passphrase);
}

bool Config::SetLastUsedKey(const std::string& target, const std::string& guid) {
    return database_->SetLastUsedKey(target, guid);
}

std::string Config::GetLastUsedKey(const std::string& target) {
    return database_->GetLastUsedKey(target);
}

bool Config::AddObservedFile(const std::string& name, const std::string& hash,
                             const std::string& path, const std::string& keyGuid, int format,
                             const std::tm& modificationDate, long nanoseconds) {
    return database_->AddObservedFile(name, hash, path, keyGuid, format, modificationDate, nanoseconds);
}

bool Config::UpdateObservedFileDate(const std::string& name, const std::string& hash,
                                    const std::tm& modificationDate, long nanoseconds) {
    return database_->UpdateObservedFileDate(name, hash, modificationDate, nanoseconds);
}

bool Config::DeleteObservedFile(const std::string& name, const std::string& hash) {
    return database_->DeleteObservedFile(name, hash);
}

bool Config::UpdateObservedFileSource(const std::string& name, const std::string& hash,
                                      const FileIdentity& source) {
    return database_->UpdateObservedFileSource(name, hash, source);
}

bool Config::ListObservedFiles(std::vector<ObservedFile>& files) {
    return database_->ListObservedFiles(files);
}

}  // namespace vexmor::obpyx

// The key database behind IConfig: every operation is forwarded to the KeyDatabase it owns.
#pragma once

#include <memory>

#include "IConfig.h"
#include "IUserSecret.h"

namespace vexmor::obpyx {

class KeyDatabase;

class Config : public IConfig {
public:
    // Nothing is opened yet: the file and the keyring item are first touched by the first
    // operation. secret is not owned and must outlive the Config.
    Config(const std::string& path, IUserSecret* secret);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool ListKeys(std::vector<KeyItem>& keys) override;
    bool AddKey(const Key& key, std::string_view passphrase) override;
    bool DeleteKey(const std::string& guid) override;
    bool GetKey(const std::string& guid, Key& key) override;
    bool RenameKey(const std::string& guid, const std::string& newName) override;
    bool KeyExists(const std::string& guid) override;
    bool KeyNameExists(const std::string& displayName) override;
    bool GetKeyPassword(const std::string& guid, std::vector<char>& passphrase) override;
    bool SetLastUsedKey(const std::string& target, const std::string& guid) override;
    std::string GetLastUsedKey(const std::string& target) override;
    bool AddObservedFile(const std::string& name, const std::string& hash,
                         const std::string& path, const std::string& keyGuid, int format,
                         const std::tm& modificationDate, long nanoseconds = -1) override;
    bool UpdateObservedFileDate(const std::string& name, const std::string& hash,
                                const std::tm& modificationDate, long nanoseconds = -1) override;
    bool DeleteObservedFile(const std::string& name, const std::string& hash) override;
    bool UpdateObservedFileSource(const std::string& name, const std::string& hash,
                                  const FileIdentity& source) override;
    bool ListObservedFiles(std::vector<ObservedFile>& files) override;
    std::shared_ptr<void> HoldOpen() override;
    SecretState GetSecretState() override;
    int GetLastError() override;
    ~Config() override;

private:
    std::unique_ptr<KeyDatabase> database_;
};

}  // namespace vexmor::obpyx

// The key database as the desktop program shares it: the GUI thread, the worker and the watcher
// thread all use one database object, which supports one operation at a time. Every operation
// holds one mutex for its whole length. In the fixed lock order of the program (listener, engine,
// key database) this lock comes last: nothing is called while it is held but the database. The
// keyring, which the database's opening asks for its secret, is asked before the lock is taken
// (PrefetchedSecret), so that a slow keyring holds up only the thread that asked it.
#pragma once

#include "IConfig.h"
#include "PrefetchedSecret.h"

#include <mutex>

namespace vexmor::obpyx {

class LockedConfig final : public IConfig {
public:
    // inner, and secret when given (the one inner's database asks), are not owned and must
    // outlive this object.
    explicit LockedConfig(IConfig* inner, PrefetchedSecret* secret = nullptr) : inner_(inner), secret_(secret) {}

    bool ListKeys(std::vector<KeyItem>& keys) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->ListKeys(keys);
    }
    bool AddKey(const Key& key, std::string_view passphrase) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->AddKey(key, passphrase);
    }
    bool DeleteKey(const std::string& guid) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->DeleteKey(guid);
    }
    bool GetKey(const std::string& guid, Key& key) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->GetKey(guid, key);
    }
    bool RenameKey(const std::string& guid, const std::string& newName) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->RenameKey(guid, newName);
    }
    bool KeyExists(const std::string& guid) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->KeyExists(guid);
    }
    bool KeyNameExists(const std::string& displayName) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->KeyNameExists(displayName);
    }
    bool GetKeyPassword(const std::string& guid, std::vector<char>& passphrase) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->GetKeyPassword(guid, passphrase);
    }
    bool SetLastUsedKey(const std::string& target, const std::string& guid) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->SetLastUsedKey(target, guid);
    }
    std::string GetLastUsedKey(const std::string& target) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->GetLastUsedKey(target);
    }
    bool AddObservedFile(const std::string& name, const std::string& hash, const std::string& path,
                         const std::string& keyGuid, int format, const std::tm& modificationDate,
                         long nanoseconds = -1) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->AddObservedFile(name, hash, path, keyGuid, format, modificationDate, nanoseconds);
    }
    bool UpdateObservedFileDate(const std::string& name, const std::string& hash,
                                const std::tm& modificationDate, long nanoseconds = -1) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->UpdateObservedFileDate(name, hash, modificationDate, nanoseconds);
    }
    bool DeleteObservedFile(const std::string& name, const std::string& hash) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->DeleteObservedFile(name, hash);
    }
    bool UpdateObservedFileSource(const std::string& name, const std::string& hash,
                                  const FileIdentity& source) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->UpdateObservedFileSource(name, hash, source);
    }
    bool ListObservedFiles(std::vector<ObservedFile>& files) override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->ListObservedFiles(files);
    }
    SecretState GetSecretState() override {
        SecretPrefetch prefetch(secret_);
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->GetSecretState();
    }
    // Why the calling thread's last operation failed (the database keeps it per thread).
    int GetLastError() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_->GetLastError();
    }

private:
    IConfig* inner_;
    PrefetchedSecret* secret_;
    std::mutex mutex_;
};

}  // namespace vexmor::obpyx

// The encryption engine as the desktop program shares it between the GUI thread, the worker and
// the watcher thread: the engine supports one operation at a time, so every file operation holds
// one mutex for its whole length (a long encryption or decryption included). Reading a header
// (GetFileInfo), which the GUI thread does whenever the user names a file, goes to a second
// engine of its own under its own short lock, so it never waits behind a file operation. Lock
// order of the program: listener, engine, key database; the engines reach the key database
// through the locked IConfig they were built with.
#pragma once

#include "CryptoEngine.h"

#include <mutex>

namespace vexmor::obpyx {

class LockedCryptoEngine {
public:
    // Builds the engine over config (not owned; give it the locked key database).
    explicit LockedCryptoEngine(IConfig* config) : engine_(config), infoEngine_(config) {}

    void EncryptWithPassphrase(const std::string& source, const std::string& destination,
                               std::string_view passphrase, const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.EncryptWithPassphrase(source, destination, passphrase, progress);
    }
    void DecryptWithPassphrase(const std::string& source, const std::string& destination,
                               std::string_view passphrase, const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.DecryptWithPassphrase(source, destination, passphrase, progress);
    }
    void DecryptAndStoreKey(const std::string& source, const std::string& destination,
                            std::string_view passphrase, const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.DecryptAndStoreKey(source, destination, passphrase, progress);
    }
    // Reads the header only; its KEK is never in this engine's storage, so kekLoaded is false.
    FileInfo GetFileInfo(const std::string& path) {
        std::lock_guard<std::mutex> lock(infoMutex_);
        return infoEngine_.GetFileInfo(path);
    }
    bool KeyOpensFile(const std::string& path, const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_.KeyOpensFile(path, key);
    }
    FileInfo GetFileInfo(const OpenedFolder& file) {
        std::lock_guard<std::mutex> lock(infoMutex_);
        return infoEngine_.GetFileInfo(file);
    }
    bool KeyOpensFile(const OpenedFolder& file, const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_.KeyOpensFile(file, key);
    }
    FileIdentity EncryptWithKeyAt(const std::string& source, const OpenedFolder& destination,
                                  const struct stat* replaces, const Key& key, int format,
                                  const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_.EncryptWithKeyAt(source, destination, replaces, key, format, progress);
    }
    KeyItem CreateKey(const std::string& name, std::string_view passphrase) {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_.CreateKey(name, passphrase);
    }
    void EncryptWithKey(const std::string& source, const std::string& destination, const Key& key,
                        int format, const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.EncryptWithKey(source, destination, key, format, progress);
    }
    void DecryptWithKey(const std::string& source, const std::string& destination, const Key& key,
                        const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.DecryptWithKey(source, destination, key, progress);
    }

    void DecryptWithKey(const OpenedFile& source, const std::string& destination, const Key& key,
                        const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.DecryptWithKey(source, destination, key, progress);
    }
    void DecryptAndStoreKey(const OpenedFile& source, const std::string& destination, std::string_view passphrase,
                            const ProgressFunction& progress = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex_);
        engine_.DecryptAndStoreKey(source, destination, passphrase, progress);
    }

private:
    CryptoEngine engine_;
    std::mutex mutex_;
    CryptoEngine infoEngine_;
    std::mutex infoMutex_;
};

}  // namespace vexmor::obpyx

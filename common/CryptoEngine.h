// The application library's single object over the file-encryption core: encrypts and decrypts
// whole files with a pass-phrase or a stored key, imports and creates keys, and reports what a
// file's header says. Failures are thrown as std::system_error of the generic category carrying
// an errno value; a wrong pass-phrase, or a file whose key is neither stored nor derivable, is
// EPERM in every decrypting operation.
//
// The engine has no lock: one operation at a time, from whichever thread. Its KEK storage is
// emptied after every operation, so keys stay in memory only while an operation runs.
#pragma once

#include "IConfig.h"
#include "Key.h"
#include "KeyItem.h"
#include "OpenedFolder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

struct ob_file_handle;
struct ob_kek_storage;
struct ob_encrypted_file_manager;

namespace vexmor::obpyx {

// What GetFileInfo reports of a path.
struct FileInfo {
    bool valid = false;            // the path could be examined
    bool encrypted = false;
    bool damaged = false;          // an encrypted file that cannot be read as it stands: cut
                                   // short before the end of its header, or a header that is
                                   // not valid or not intact (its integrity hash removed, a
                                   // KEK id or name that is not UTF-16); GUID and name empty
    bool kekLoaded = false;        // the header's KEK is in the engine's storage at that moment
    std::int32_t passphraseDerived = 0;  // 1 when the header carries Argon2 parameters
    std::string kekGuid;           // UTF-8; empty for a file that is not encrypted
    std::string kekName;
    int error = 0;                 // when not valid: the errno of the failed examination
};

// What a failed encryption or decryption left in the file system beyond no change at all.
struct WriteOutcome {
    enum class Left {
        Nothing,
        // The unfinished output, which could not be removed (leftPath); it may be deleted.
        UnfinishedOutput,
        // The file another program moved to the name during the run: the output took the name,
        // and giving that file its name back failed, so it stands at leftPath. It is the other
        // program's data and must not be deleted.
        OtherFile,
        // The file the output replaced, which could not be removed: it holds the old content
        // with its old access (after an encryption in place, the plain text) at leftPath.
        ReplacedFile,
    };
    Left left = Left::Nothing;
    std::string leftPath;
    // The output's path when it holds its final name, else empty.
    std::string output;
    // The output holds its name, but its folder could not be synced: not known to be on disk.
    bool unsynced = false;
    // The output holds its name, but could not be given its access: only its owner may use it;
    // finalMode is the permission bits it should have.
    bool accessNotGiven = false;
    unsigned finalMode = 0;
};

// The failure of an encryption or decryption that left something to tell (see WriteOutcome):
// a std::system_error of the generic category like every other failure of the engine.
class WriteFailure : public std::system_error {
public:
    WriteFailure(int error, WriteOutcome outcome)
        : std::system_error(error, std::generic_category()), outcome_(std::move(outcome)) {}
    const WriteOutcome& Outcome() const noexcept { return outcome_; }

private:
    WriteOutcome outcome_;
};

// Receives the completed fraction (0 to 1); returns true to stop the running operation, which
// then fails with ECANCELED. A present function must have a target.
using ProgressFunction = std::optional<std::function<bool(float)>>;

class CryptoEngine {
public:
    // Opens "/" as the root of every path, creates the KEK storage and the encrypted-file
    // manager, and registers the crypto providers. config is not owned and must outlive the
    // engine. Throws std::system_error when "/" cannot be opened or memory runs out.
    explicit CryptoEngine(IConfig* config);
    ~CryptoEngine();
    CryptoEngine(const CryptoEngine&) = delete;
    CryptoEngine& operator=(const CryptoEngine&) = delete;

    // Paths are UTF-8; relative paths are taken from the current folder. Every operation that
    // writes overwrites an existing destination; a failed operation leaves no destination.

    // Encrypts source into destination (standard format) under a new key derived from the
    // pass-phrase; the key is not stored.
    void EncryptWithPassphrase(const std::string& source, const std::string& destination,
                               std::string_view passphrase, const ProgressFunction& progress = std::nullopt);

    // Decrypts a file whose key was derived from the pass-phrase. A source that is not
    // encrypted is left alone and the call succeeds.
    void DecryptWithPassphrase(const std::string& source, const std::string& destination,
                               std::string_view passphrase, const ProgressFunction& progress = std::nullopt);

    // As DecryptWithPassphrase, then stores the file's key with the pass-phrase in the key
    // database (the same key stored already is kept). When another key is stored under the
    // file's GUID (keys derived from one name within one second share it), fails with EEXIST
    // before anything is written.
    void DecryptAndStoreKey(const std::string& source, const std::string& destination,
                            std::string_view passphrase, const ProgressFunction& progress = std::nullopt);

    // Verifies the pass-phrase (and the integrity of a standard-format file) by reading the
    // whole plain content through the core and discarding it (nothing is written anywhere),
    // then stores the file's key as DecryptAndStoreKey does, with EEXIST for another key under
    // its GUID. A source that is not encrypted fails with EINVAL.
    void ImportKeyFromFile(const std::string& source, std::string_view passphrase,
                           const ProgressFunction& progress = std::nullopt);

    // True when key is the key of the encrypted file at path (its id and checksum match the
    // header and it unwraps the file's data key); false when it is not. Reads only the header.
    bool KeyOpensFile(const std::string& path, const Key& key);

    // Never throws std::system_error; a header whose KEK id or name is not valid UTF-16 is
    // reported as damaged.
    FileInfo GetFileInfo(const std::string& path);

    // Derives a new key from the pass-phrase under the derived name of name, stores it with the
    // pass-phrase and returns its GUID and stored name (date all zero). A name that
    // IsValidKeyName refuses (empty, control characters) fails with EINVAL before anything.
    KeyItem CreateKey(const std::string& name, std::string_view passphrase);

    // Encrypts with a stored key: format 1 the standard format (the key's Argon2 parameters go
    // into the header, with the integrity hash), format 0 the client-compatible format.
    void EncryptWithKey(const std::string& source, const std::string& destination, const Key& key,
                        int format, const ProgressFunction& progress = std::nullopt);

    // The same three for the file at the name in a folder opened once: what it says, whether key
    // opens it, and writing it anew. The write never replaces anything when replaces is null, and
    // else only the regular file replaces describes (EEXIST for another file there, ENOENT for
    // none, EMLINK for one with more than one name); it keeps that file's access. progress hears
    // how much of source was read and written so far. A client-format file (format 0), which only
    // a digest of every byte tells, is digested while it is written: the identity returned is the
    // written file's status when the write closed it, with that digest; unknown for the standard
    // format and whenever the digest is not known.
    FileInfo GetFileInfo(const OpenedFolder& file);
    bool KeyOpensFile(const OpenedFolder& file, const Key& key);
    FileIdentity EncryptWithKeyAt(const std::string& source, const OpenedFolder& destination,
                                  const struct stat* replaces, const Key& key, int format,
                                  const ProgressFunction& progress = std::nullopt);

    // Decrypts with a stored key.
    void DecryptWithKey(const std::string& source, const std::string& destination, const Key& key,
                        const ProgressFunction& progress = std::nullopt);

    // The same two decryptions from a file opened once: what is decrypted is that very open
    // file, whatever its path names meanwhile.
    void DecryptWithKey(const OpenedFile& source, const std::string& destination, const Key& key,
                        const ProgressFunction& progress = std::nullopt);
    void DecryptAndStoreKey(const OpenedFile& source, const std::string& destination, std::string_view passphrase,
                            const ProgressFunction& progress = std::nullopt);
    // The file the last encryption or decryption left beside its destination (see WriteOutcome
    // for what it may hold), as a path; empty when it left nothing.
    std::string LeftBehind() const;

private:
    struct FileHandleDeleter {
        void operator()(ob_file_handle* handle) const;
    };
    struct StorageDeleter {
        void operator()(ob_kek_storage* storage) const;
    };
    struct ManagerDeleter {
        void operator()(ob_encrypted_file_manager* manager) const;
    };

    // Decrypts through the manager with its KEKs and pass-phrase callback as they are set; throws
    // the mapped errno (ENOKEY as EPERM), or what the progress function threw.
    void DecryptFile(const std::string& sourcePath, const std::string& destinationPath,
                     const ProgressFunction& progress);
    void DecryptOpenFile(const OpenedFile& source, const std::string& destinationPath,
                         const ProgressFunction& progress);
    void DecryptStoringKeys(const std::string& source, const std::string& destination,
                            std::string_view passphrase, const ProgressFunction& progress, bool storeKeys);
    // Throws EEXIST when a key other than the one the pass-phrase gives for the encrypted file
    // at sourcePath is stored under its GUID; the rebuilt key stays in the storage.
    void RefuseOtherStoredKeys(const std::string& sourcePath);
    void RefuseOtherStoredKeys(ob_file_handle* plain);
    // Throws EEXIST when a key in the storage is stored under its GUID with other key bytes.
    void RefuseStorageKeysStoredOtherwise();
    // Adds key to the storage as an AES-256 KEK, with its Argon2 parameters when withExtension;
    // returns its UTF-16LE id.
    std::vector<std::uint8_t> AddStoredKey(const Key& key, bool withExtension);
    // Stores every KEK of the storage in the key database with the pass-phrase, then empties
    // the storage.
    void StoreAllKeys(std::string_view passphrase);
    // Throws the failure of the manager's last encryption or decryption: a WriteFailure when it
    // left something to tell, else a std::system_error. A refusal of the system (EPERM) is
    // reported as EACCES, since EPERM means a wrong key or pass-phrase to the engine's callers;
    // with keyErrno, ENOKEY is reported as EPERM. folder is the text of the folder the caller
    // opened for the destination, when it did.
    [[noreturn]] void ThrowFileFailure(int error, bool keyErrno, const std::string& folder = std::string()) const;
    // Opens the name in the folder for reading, without following a link there; throws the errno.
    ob_file_handle* OpenIn(const OpenedFolder& file);

    std::unique_ptr<ob_file_handle, FileHandleDeleter> factory_;
    std::unique_ptr<ob_kek_storage, StorageDeleter> storage_;
    std::unique_ptr<ob_encrypted_file_manager, ManagerDeleter> manager_;
    IConfig* config_;
};

}  // namespace vexmor::obpyx

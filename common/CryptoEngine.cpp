/*
 * Runs file encryption and decryption through the core's encrypted-file manager, built over a
 * plain file factory rooted at "/" and an in-memory KEK storage. Each operation loads the keys it
 * needs into that storage, either from a stored Key or by deriving one from a pass-phrase, and an
 * OperationScope empties the storage and removes the pass-phrase callback when the operation ends.
 * Core failures are read from errno right away, then thrown as std::system_error, or as
 * WriteFailure when the core left files behind. The import and decrypt-and-store operations copy
 * every KEK the core derived into IConfig afterwards. Exceptions from progress and storage
 * callbacks are held in a context and rethrown only after the core call has returned.
 */
#include "CryptoEngine.h"

#include "Rules.h"
#include "Utf.h"

#include "ob_botan.h"
#include "ob_encrypted_file_manager.h"
#include "ob_written_digest.h"
#include "ob_file_handle.h"
#include "ob_kek.h"
#include "ob_kek_derive.h"
#include "ob_kek_extension.h"
#include "ob_kek_storage.h"
#include "ob_memory_kek.h"
#include "ob_providers.h"
#include "ob_types.h"
#include "ob_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vexmor::obpyx {

namespace {

// Parameters of every key the engine derives: AES-256 from Argon2id.
constexpr std::uint16_t kKeyLength = 32;
// 0x40000 KiB is 256 MiB of memory per derivation; EncryptWithPassphrase and CreateKey both derive
// with these values.
constexpr std::uint32_t kArgon2MemoryKiB = 0x40000;
constexpr std::uint16_t kArgon2Iterations = 5;
constexpr std::uint16_t kArgon2Parallelism = 1;
// A fresh random salt is drawn for every derivation, so the same pass-phrase and name give a
// different key each time.
constexpr std::size_t kSaltLength = 16;
// The name from which the key of a file encrypted with a pass-phrase alone is derived.
constexpr const char* kPassphraseKeyName = "local";
// Every stored key is used as an AES-256 KEK.
constexpr std::uint16_t kStoredKeyCode = OB_KEK_CODE_AES256;
// Every encryption in this file, by pass-phrase or by stored key, writes in this mode.
constexpr int kWriteMode = OB_MODE_XTS;

// Throws the errno value of a failure; a failure that left no errno is reported as EIO, so the
// caller never sees a system_error with code 0.
[[noreturn]] void ThrowErrno(int error)
{
    throw std::system_error(error != 0 ? error : EIO, std::generic_category());
}

// The decrypting operations and EncryptWithKey report "no usable key" as a permission failure.
int KeyErrno(int error)
{
    // Every other value passes through unchanged; for example ENOKEY becomes EPERM, while ENOENT
    // stays ENOENT.
    return error == ENOKEY ? EPERM : error;
}

// The engine's copy of a pass-phrase for the duration of one operation, wiped when released.
class PassphraseCopy {
public:
    explicit PassphraseCopy(std::string_view passphrase) : text_(passphrase) {}
    // The wipe runs in the destructor, so the pass-phrase bytes are overwritten on every exit
    // path, exceptions included.
    ~PassphraseCopy() { ob_wipe(text_.data(), text_.size(), 0, text_.size()); }
    PassphraseCopy(const PassphraseCopy&) = delete;
    PassphraseCopy& operator=(const PassphraseCopy&) = delete;

    // For C interfaces that need a terminated string, such as ob_kek_derive.
    const char* CString() const { return text_.c_str(); }
    std::string_view View() const { return text_; }

private:
    std::string text_;
};

// Ends every operation: the pass-phrase callback is removed (it refers to the operation's
// pass-phrase copy) and the KEK storage emptied, whatever the outcome.
class OperationScope {
public:
    // Nothing happens on construction. Each method declares its PassphraseCopy before its scope,
    // so the scope is destroyed first and the callback is removed before the copy it points to is
    // wiped.
    OperationScope(ob_encrypted_file_manager* manager, ob_kek_storage* storage) : manager_(manager), storage_(storage) {}
    ~OperationScope()
    {
        ob_encrypted_file_manager_set_passphrase_callback(manager_, nullptr, nullptr);
        ob_kek_storage_remove_all(storage_);
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    ob_encrypted_file_manager* manager_;
    ob_kek_storage* storage_;
};

// Holds the parameters ob_kek_derive fills in, starting zero-initialized, and passes them to
// ob_kek_params_clear on every exit.
class KekParams {
public:
    KekParams() = default;
    ~KekParams() { ob_kek_params_clear(&params_); }
    KekParams(const KekParams&) = delete;
    KekParams& operator=(const KekParams&) = delete;
    ob_kek_params* get() { return &params_; }
    ob_kek_params* operator->() { return &params_; }

private:
    ob_kek_params params_{};
};

// Frees a deserialized extension once ob_kek_storage_add has taken its own copy.
struct ExtensionDeleter {
    void operator()(ob_kek_extension* extension) const { ob_kek_extension_free(extension); }
};
using ExtensionHolder = std::unique_ptr<ob_kek_extension, ExtensionDeleter>;

// Releases buffers the core hands over with the expectation that the caller frees them with free.
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// The caller's progress function and an exception it threw, which must not cross the core.
struct ProgressContext {
    // A null pointer or an empty function means no progress is reported.
    const ProgressFunction* function;
    std::exception_ptr error;
};

// Returns 1 when the caller's function returns true or throws, and 0 otherwise. A thrown exception
// is stored and rethrown by the operation once the core returns, ahead of any errno-based error.
// For example done 512 and total 2048 report 0.25; a total of 0 reports 1.0.
int ProgressCallback(int64_t done, int64_t total, void* userData)
{
    auto* context = static_cast<ProgressContext*>(userData);
    if (context == nullptr || context->function == nullptr || !*context->function)
        return 0;
    const float fraction = total > 0 ? static_cast<float>(static_cast<double>(done) / static_cast<double>(total)) : 1.0f;
    try {
        return (**context->function)(fraction) ? 1 : 0;
    } catch (...) {
        context->error = std::current_exception();
        return 1;
    }
}

// The id and name are ignored, so every key the core asks for during one operation gets the same
// pass-phrase. A nonzero return tells the core that no pass-phrase was supplied.
int PassphraseCallback(ob_const_buffer /*id*/, ob_const_buffer /*name*/, char** passphrase, void* userData)
{
    const auto* copy = static_cast<const PassphraseCopy*>(userData);
    if (copy == nullptr || passphrase == nullptr)
        return 1;
    const std::string_view text = copy->View();
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr)
        return 1;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    *passphrase = out;  // the core wipes and frees it
    return 0;
}

// Writes little-endian UTF-16, low byte first: u"A" (0x0041) becomes {0x41, 0x00}. This is the
// layout that ids and names are read back from with Utf16FromLittleEndian elsewhere in this file.
std::vector<uint8_t> BytesFromUtf16(const std::u16string& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

std::vector<uint8_t> SerializeExtension(const ob_kek_extension* extension)
{
    ob_buffer serialized{nullptr, 0};
    // A missing extension and a failed serialization both come out as ENOMEM.
    if (extension == nullptr || ob_kek_extension_serialize(extension, &serialized) != 0)
        ThrowErrno(ENOMEM);
    // The owner is set up before the vector is built, so the core's buffer is freed even if that
    // allocation throws.
    std::unique_ptr<uint8_t, FreeDeleter> owner(serialized.data);
    return std::vector<uint8_t>(serialized.data, serialized.data + serialized.size);
}

// Stores key with its pass-phrase. With acceptStored, finding the same key (same GUID and the
// same key bytes) stored already is success: the file's key is then in the database, which is
// what the caller asked for. Another key stored under that GUID is EEXIST: keys derived from
// one name within one second share their GUID, and the stored one must never be taken for
// this one. Any other failure of the database is the errno value of its system call, else EIO.
void StoreKey(IConfig* config, const Key& key, std::string_view passphrase, bool acceptStored)
{
    if (config == nullptr)
        ThrowErrno(EIO);
    if (config->AddKey(key, passphrase))
        return;
    // Read before GetKey below, which could replace the database's last error.
    const int error = config->GetLastError();
    if (acceptStored) {
        Key stored;
        if (config->GetKey(key.guid, stored)) {
            if (stored.value == key.value)
                return;
            ThrowErrno(EEXIST);
        }
    }
    // Reached when acceptStored is false, or when no key with that GUID is stored: the caller then
    // sees AddKey's own failure.
    ThrowErrno(error != 0 ? error : EIO);
}

// The pass-phrase is stored alongside each key. The first exception is kept in error, and every
// later KEK of the walk is skipped.
struct StoreContext {
    std::string_view passphrase;
    IConfig* config;
    std::exception_ptr error;
};

// The stored form of a KEK of the storage.
Key KeyOfKek(ob_kek* kek)
{
    // The id is only borrowed from the KEK, while the name is a copy that nameOwner frees.
    // Utf16ToUtf8 can throw for bytes that are not valid UTF-16; the callbacks catch that.
    Key key;
    ob_const_buffer id{nullptr, 0};
    ob_kek_get_id(kek, &id);
    key.guid = Utf16ToUtf8(Utf16FromLittleEndian(id.data, id.size));
    ob_buffer name{nullptr, 0};
    if (ob_kek_copy_name(kek, &name) != 0)
        ThrowErrno(ENOMEM);
    std::unique_ptr<uint8_t, FreeDeleter> nameOwner(name.data);
    key.name = Utf16ToUtf8(Utf16FromLittleEndian(name.data, name.size));
    // The KEK's own code is recorded here, but AddStoredKey later adds every key back with
    // kStoredKeyCode whatever this field says.
    key.qualities = kek->code;
    key.extension = SerializeExtension(ob_kek_get_extension(kek));
    // The cast relies on every KEK coming from the storage made by memory_kek_storage_create in
    // the constructor.
    const auto* memoryKek = reinterpret_cast<const ob_memory_kek*>(kek);
    key.value.assign(memoryKek->key, memoryKek->key + memoryKek->key_length);
    return key;
}

// Called for every KEK of the storage while the storage's read lock is held: must not throw
// into the core and must not touch the storage.
void StoreKekCallback(ob_kek* kek, void* userData)
{
    auto* context = static_cast<StoreContext*>(userData);
    if (context->error)
        return;  // a failure ends the walk
    try {
        StoreKey(context->config, KeyOfKek(kek), context->passphrase, true);
    } catch (...) {
        context->error = std::current_exception();
    }
}

// The keys are copied out so that the config lookups in RefuseStorageKeysStoredOtherwise happen
// after the walk has released the storage's lock.
struct CollectContext {
    std::vector<Key> keys;
    std::exception_ptr error;
};

// Copies every KEK of the storage out of the walk (same rules as StoreKekCallback).
void CollectKekCallback(ob_kek* kek, void* userData)
{
    auto* context = static_cast<CollectContext*>(userData);
    if (context->error)
        return;
    try {
        context->keys.push_back(KeyOfKek(kek));
    } catch (...) {
        context->error = std::current_exception();
    }
}

// Paths handed to the core are resolved against "/", so a relative path is made absolute
// against the current folder first.
std::string AbsolutePath(const std::string& path)
{
    // An empty path is returned as it is. For example, with the current folder "/home/u", "a.txt"
    // becomes "/home/u/a.txt"; with "/" it becomes "/a.txt", with no doubled slash.
    if (path.empty() || path.front() == '/')
        return path;
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error)
        ThrowErrno(error.value());
    std::string absolute = current.string();
    if (absolute.empty() || absolute.back() != '/')
        absolute += '/';
    return absolute + path;
}

// What the core's record of a header says, in the library's terms; result as the core returns it.
FileInfo ToFileInfo(int result, const ob_file_info& raw, const std::vector<uint8_t>& id,
                    const std::vector<uint8_t>& name)
{
    FileInfo info;
    // A result of -1 takes errno as the error and leaves valid false. 1 means encrypted, and any
    // other result is a valid plain file.
    if (result == -1) {
        info.error = errno;
        return info;
    }
    info.valid = true;
    info.encrypted = result == 1;
    info.damaged = raw.damaged == 1;
    info.kekLoaded = raw.kek_available == 1;
    info.passphraseDerived = raw.passphrase_derived == 1 ? 1 : 0;
    if (info.encrypted && !info.damaged) {
        try {
            // The lengths come from the core and index buffers the callers size with
            // ob_kek_id_max_size and ob_kek_name_max_size.
            info.kekGuid = Utf16ToUtf8(Utf16FromLittleEndian(id.data(), raw.kek_id_length));
            info.kekName = Utf16ToUtf8(Utf16FromLittleEndian(name.data(), raw.kek_name_length));
        } catch (const std::runtime_error&) {
            // No writer puts such an id or name into a header: the file is damaged.
            info.damaged = true;
            info.kekGuid.clear();
            info.kekName.clear();
        }
    }
    return info;
}

}  // namespace

void CryptoEngine::FileHandleDeleter::operator()(ob_file_handle* handle) const
{
    ob_file_handle_release(handle);
}

void CryptoEngine::StorageDeleter::operator()(ob_kek_storage* storage) const
{
    ob_kek_storage_release(storage);
}

void CryptoEngine::ManagerDeleter::operator()(ob_encrypted_file_manager* manager) const
{
    ob_encrypted_file_manager_release(manager);
}

CryptoEngine::CryptoEngine(IConfig* config) : config_(config)
{
    // The core resolves paths against this descriptor of "/", which is why AbsolutePath makes
    // every relative path absolute first.
    const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        ThrowErrno(errno);
    factory_.reset(plain_file_handle_create(root, 1));
    if (!factory_) {
        // The descriptor is closed here only when the factory could not be made.
        close(root);
        ThrowErrno(ENOMEM);
    }
    storage_.reset(memory_kek_storage_create());
    if (!storage_)
        ThrowErrno(ENOMEM);
    // The manager is built over the factory and the storage, so both must already exist.
    manager_.reset(ob_encrypted_file_manager_create(factory_.get(), storage_.get()));
    if (!manager_)
        ThrowErrno(ENOMEM);
    ob_register_botan_providers();
}

CryptoEngine::~CryptoEngine() = default;

// Derives a one-time key named kPassphraseKeyName from the pass-phrase and a fresh salt. The key
// sits in the storage only for this call and is never written to IConfig.
void CryptoEngine::EncryptWithPassphrase(const std::string& source, const std::string& destination,
                                         std::string_view passphrase, const ProgressFunction& progress)
{
    const PassphraseCopy copy(passphrase);
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string sourcePath = AbsolutePath(source);
    const std::string destinationPath = AbsolutePath(destination);

    uint8_t salt[kSaltLength];
    if (ob_random_generator_generate_bytes(salt, sizeof salt) != 0)
        ThrowErrno(EIO);
    KekParams params;
    if (ob_kek_derive(copy.CString(), kPassphraseKeyName, OB_CIPHER_AES, kKeyLength, OB_ARGON2ID, OB_ARGON2_VERSION,
                      kArgon2MemoryKiB, kArgon2Iterations, kArgon2Parallelism, salt, sizeof salt, params.get()) != 0)
        ThrowErrno(EIO);
    if (ob_kek_storage_add(storage_.get(), params->id, params->id_length, params->name, params->name_length,
                           params->code, params->extension, params->key, params->key_length) != 0)
        ThrowErrno(EIO);

    ProgressContext context{&progress, nullptr};
    if (ob_encrypted_file_manager_encrypt(manager_.get(), sourcePath.c_str(), destinationPath.c_str(), 1, params->id,
                                          params->id_length, kWriteMode, ProgressCallback, &context) != 0) {
        // errno is saved first, because rethrowing or building the failure can change it.
        const int error = errno;
        if (context.error)
            std::rethrow_exception(context.error);
        // keyErrno is false: the key was added just above, so ENOKEY is passed on unchanged.
        ThrowFileFailure(error, false);
    }
}

void CryptoEngine::DecryptWithPassphrase(const std::string& source, const std::string& destination,
                                         std::string_view passphrase, const ProgressFunction& progress)
{
    DecryptStoringKeys(source, destination, passphrase, progress, false);
}

void CryptoEngine::DecryptAndStoreKey(const std::string& source, const std::string& destination,
                                      std::string_view passphrase, const ProgressFunction& progress)
{
    DecryptStoringKeys(source, destination, passphrase, progress, true);
}

// Expects absolute paths and has no scope of its own: the keys, the pass-phrase callback and the
// cleanup all belong to the caller.
void CryptoEngine::DecryptFile(const std::string& sourcePath, const std::string& destinationPath,
                               const ProgressFunction& progress)
{
    ProgressContext context{&progress, nullptr};
    if (ob_encrypted_file_manager_decrypt(manager_.get(), sourcePath.c_str(), destinationPath.c_str(), 1,
                                          ProgressCallback, &context) != 0) {
        const int error = errno;
        if (context.error)
            std::rethrow_exception(context.error);
        ThrowFileFailure(error, true);
    }
}

// The path is handed to the core alongside the open handle. Errors are reported the same way as in
// DecryptFile.
void CryptoEngine::DecryptOpenFile(const OpenedFile& source, const std::string& destinationPath,
                                   const ProgressFunction& progress)
{
    ProgressContext context{&progress, nullptr};
    if (ob_encrypted_file_manager_decrypt_open(manager_.get(), source.Handle(), source.Path().c_str(),
                                               destinationPath.c_str(), 1, ProgressCallback, &context) != 0) {
        const int error = errno;
        if (context.error)
            std::rethrow_exception(context.error);
        ThrowFileFailure(error, true);
    }
}

void CryptoEngine::DecryptWithKey(const OpenedFile& source, const std::string& destination, const Key& key,
                                  const ProgressFunction& progress)
{
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string destinationPath = AbsolutePath(destination);
    // The extension is always deserialized here, unlike KeyOpensFile, which does so only for a
    // non-empty extension.
    AddStoredKey(key, true);
    DecryptOpenFile(source, destinationPath, progress);
}

void CryptoEngine::DecryptAndStoreKey(const OpenedFile& source, const std::string& destination,
                                      std::string_view passphrase, const ProgressFunction& progress)
{
    const PassphraseCopy copy(passphrase);
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string destinationPath = AbsolutePath(destination);
    // The callback supplies the pass-phrase for any key the file needs.
    ob_encrypted_file_manager_set_passphrase_callback(manager_.get(), PassphraseCallback,
                                                      const_cast<PassphraseCopy*>(&copy));
    // Conflicting GUIDs are refused before any output is written. The keys are stored only after
    // the decryption succeeded, because any failure throws before StoreAllKeys.
    RefuseOtherStoredKeys(source.Handle());
    DecryptOpenFile(source, destinationPath, progress);
    StoreAllKeys(copy.View());
}

// With storeKeys false this is a plain pass-phrase decryption. With true it checks for conflicts
// first and stores every derived key after a successful decryption, as the OpenedFile overload
// does.
void CryptoEngine::DecryptStoringKeys(const std::string& source, const std::string& destination,
                                      std::string_view passphrase, const ProgressFunction& progress, bool storeKeys)
{
    const PassphraseCopy copy(passphrase);
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string sourcePath = AbsolutePath(source);
    const std::string destinationPath = AbsolutePath(destination);
    ob_encrypted_file_manager_set_passphrase_callback(manager_.get(), PassphraseCallback,
                                                      const_cast<PassphraseCopy*>(&copy));
    if (storeKeys)
        RefuseOtherStoredKeys(sourcePath);
    DecryptFile(sourcePath, destinationPath, progress);
    if (storeKeys)
        StoreAllKeys(copy.View());
}

void CryptoEngine::RefuseOtherStoredKeys(const std::string& sourcePath)
{
    // Like ToFileInfo, a result of 1 means the file is encrypted.
    if (ob_encrypted_file_manager_get_file_info(manager_.get(), sourcePath.c_str(), nullptr) != 1)
        return;  // not encrypted, or not readable: the decryption reports it
    // Opening the file rebuilds its key from the pass-phrase into the storage, where the
    // decryption finds it again without a second derivation.
    ob_file_handle* handle = ob_encrypted_file_manager_open_path(manager_.get(), sourcePath.c_str(), O_RDONLY);
    if (handle == nullptr)
        ThrowErrno(KeyErrno(errno));
    ob_file_handle_release(handle);
    RefuseStorageKeysStoredOtherwise();
}

void CryptoEngine::RefuseOtherStoredKeys(ob_file_handle* plain)
{
    ob_file_info raw{};
    if (ob_encrypted_file_manager_get_handle_info(plain, &raw) != 1)
        return;  // not encrypted, or not readable: the decryption reports it
    // The encrypted handle takes over a reference of its own; the caller keeps plain.
    ob_file_handle_addref(plain);
    ob_file_handle* handle = ob_encrypted_file_manager_open(manager_.get(), plain);
    if (handle == nullptr) {
        const int error = errno;
        // open failed and did not take the added reference, so it is released here.
        ob_file_handle_release(plain);
        ThrowErrno(KeyErrno(error));
    }
    ob_file_handle_release(handle);
    RefuseStorageKeysStoredOtherwise();
}

// A key whose GUID is unknown to the database, or is stored with the same bytes, passes. The same
// GUID stored with other bytes throws EEXIST, before anything is written. With no config, nothing
// is refused.
void CryptoEngine::RefuseStorageKeysStoredOtherwise()
{
    CollectContext context;
    ob_kek_storage_for_each(storage_.get(), CollectKekCallback, &context);
    std::vector<Key> keys = std::move(context.keys);
    if (context.error)
        std::rethrow_exception(context.error);
    for (const Key& key : keys) {
        Key stored;
        if (config_ != nullptr && config_->GetKey(key.guid, stored) && stored.value != key.value)
            ThrowErrno(EEXIST);
    }
}

void CryptoEngine::ImportKeyFromFile(const std::string& source, std::string_view passphrase,
                                     const ProgressFunction& progress)
{
    const PassphraseCopy copy(passphrase);
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string sourcePath = AbsolutePath(source);
    // Emptied first so that only keys derived from this file's header are stored.
    ob_kek_storage_remove_all(storage_.get());
    ob_encrypted_file_manager_set_passphrase_callback(manager_.get(), PassphraseCallback,
                                                      const_cast<PassphraseCopy*>(&copy));
    // Reading the whole plain content through the core checks the pass-phrase and the integrity
    // hash; the content is discarded, nothing is written.
    ProgressContext context{&progress, nullptr};
    if (ob_encrypted_file_manager_verify(manager_.get(), sourcePath.c_str(), ProgressCallback, &context) != 0) {
        const int error = errno;
        if (context.error)
            std::rethrow_exception(context.error);
        // No conflict check runs before importing: a GUID stored with other bytes comes out as
        // EEXIST from StoreKey while storing.
        ThrowErrno(KeyErrno(error));
    }
    StoreAllKeys(copy.View());
}

bool CryptoEngine::KeyOpensFile(const std::string& path, const Key& key)
{
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string absolutePath = AbsolutePath(path);
    // Keys without an extension are added without one; the same choice is made in the OpenedFolder
    // overload.
    AddStoredKey(key, !key.extension.empty());
    ob_file_handle* handle = ob_encrypted_file_manager_open_path(manager_.get(), absolutePath.c_str(), O_RDONLY);
    if (handle == nullptr) {
        // ENOKEY means this key does not open the file; every other failure throws.
        if (errno == ENOKEY)
            return false;
        ThrowErrno(errno);
    }
    ob_file_handle_release(handle);
    return true;
}

// Storing stops at the first failure, and keys already added to the database before it stay there.
void CryptoEngine::StoreAllKeys(std::string_view passphrase)
{
    StoreContext context{passphrase, config_, nullptr};
    ob_kek_storage_for_each(storage_.get(), StoreKekCallback, &context);
    // The walk has returned and released the storage's lock; the storage is emptied before the
    // failure reaches the caller.
    ob_kek_storage_remove_all(storage_.get());
    if (context.error)
        std::rethrow_exception(context.error);
}

std::string CryptoEngine::LeftBehind() const
{
    const char* left = ob_encrypted_file_manager_left_behind(manager_.get());
    // Returns an empty string when the core reports nothing left behind.
    return left != nullptr ? left : "";
}

void CryptoEngine::ThrowFileFailure(int error, bool keyErrno, const std::string& folder) const
{
    // Files in a folder the caller opened are named by the core without the folder.
    const auto inFolder = [&folder](const char* name) {
        // For example, with the folder "/out" the core's name "x.tmp" becomes "/out/x.tmp"; a name
        // that already holds a '/' is kept unchanged.
        return folder.empty() || std::strchr(name, '/') != nullptr ? std::string(name) : folder + "/" + name;
    };
    // A real EPERM becomes EACCES, so that EPERM produced from ENOKEY below reaches the caller
    // only as a missing-key failure.
    if (error == EPERM)
        error = EACCES;
    else if (keyErrno)
        error = KeyErrno(error);
    ob_write_outcome raw{};
    ob_encrypted_file_manager_outcome(manager_.get(), &raw);
    WriteOutcome outcome;
    if (raw.left_behind != nullptr) {
        outcome.leftPath = inFolder(raw.left_behind);
        switch (raw.left_holds) {
        case OB_LEFT_OTHER_FILE: outcome.left = WriteOutcome::Left::OtherFile; break;
        case OB_LEFT_REPLACED_FILE: outcome.left = WriteOutcome::Left::ReplacedFile; break;
        // Any value not listed is treated as unfinished output.
        default: outcome.left = WriteOutcome::Left::UnfinishedOutput; break;
        }
    }
    if (raw.output != nullptr)
        outcome.output = inFolder(raw.output);
    outcome.unsynced = raw.unsynced != 0;
    outcome.accessNotGiven = raw.access_not_given != 0;
    outcome.finalMode = static_cast<unsigned>(raw.final_mode);
    // A plain system_error is thrown only when nothing was left behind, everything was synced and
    // access was given; otherwise WriteFailure carries the outcome. An error of 0 becomes EIO on
    // both paths.
    if (outcome.left == WriteOutcome::Left::Nothing && !outcome.unsynced && !outcome.accessNotGiven)
        ThrowErrno(error);
    throw WriteFailure(error != 0 ? error : EIO, std::move(outcome));
}

FileInfo CryptoEngine::GetFileInfo(const std::string& path)
{
    // A failure to resolve the path is returned in info.error rather than thrown.
    std::string absolutePath;
    try {
        absolutePath = AbsolutePath(path);
    } catch (const std::system_error& error) {
        FileInfo info;
        info.error = error.code().value();
        return info;
    }
    std::vector<uint8_t> id(ob_kek_id_max_size());
    std::vector<uint8_t> name(ob_kek_name_max_size());
    ob_file_info raw{};
    raw.kek_id = id.data();
    raw.kek_name = name.data();
    const int result = ob_encrypted_file_manager_get_file_info(manager_.get(), absolutePath.c_str(), &raw);
    return ToFileInfo(result, raw, id, name);
}

ob_file_handle* CryptoEngine::OpenIn(const OpenedFolder& file)
{
    // O_NOFOLLOW refuses a symbolic link as the entry, and O_NONBLOCK keeps the open from waiting
    // on a FIFO. The caller owns the returned handle.
    ob_file_handle* handle = ob_file_handle_open(file.Handle(), file.Name().c_str(),
                                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (handle == nullptr)
        ThrowErrno(errno);
    return handle;
}

FileInfo CryptoEngine::GetFileInfo(const OpenedFolder& file)
{
    std::vector<uint8_t> id(ob_kek_id_max_size());
    std::vector<uint8_t> name(ob_kek_name_max_size());
    ob_file_info raw{};
    raw.kek_id = id.data();
    raw.kek_name = name.data();
    ob_file_handle* handle = nullptr;
    try {
        handle = OpenIn(file);
    } catch (const std::system_error&) {
        // An entry that cannot be opened gives a default FileInfo, instead of the errno the path
        // overload records.
        return FileInfo{};
    }
    const int result = ob_encrypted_file_manager_get_handle_info(handle, &raw);
    ob_file_handle_release(handle);
    return ToFileInfo(result, raw, id, name);
}

bool CryptoEngine::KeyOpensFile(const OpenedFolder& file, const Key& key)
{
    const OperationScope scope(manager_.get(), storage_.get());
    AddStoredKey(key, !key.extension.empty());
    ob_file_handle* plain = OpenIn(file);
    // On success the encrypted handle holds plain, so releasing handle is enough; on failure plain
    // is released here.
    ob_file_handle* handle = ob_encrypted_file_manager_open(manager_.get(), plain);
    if (handle == nullptr) {
        const int error = errno;
        ob_file_handle_release(plain);
        if (error == ENOKEY)
            return false;
        ThrowErrno(error);
    }
    ob_file_handle_release(handle);
    return true;
}

// Returns the written file's identity with its content digest only for format 0; any other format,
// or a digest the core did not produce, gives an empty FileIdentity.
FileIdentity CryptoEngine::EncryptWithKeyAt(const std::string& source, const OpenedFolder& destination,
                                            const struct stat* replaces, const Key& key, int format,
                                            const ProgressFunction& progress)
{
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string sourcePath = AbsolutePath(source);
    const std::vector<uint8_t> id = AddStoredKey(key, format != 0);
    ProgressContext context{&progress, nullptr};
    // Only a file without the integrity hash is told by every byte; the others by their header
    // and last bytes, which are read in a moment.
    ob_encrypted_file_manager_set_output_digest(manager_.get(), format == 0);
    const int result = ob_encrypted_file_manager_encrypt_at(manager_.get(), sourcePath.c_str(), destination.Handle(),
                                                            destination.Name().c_str(), replaces, id.data(),
                                                            id.size(), kWriteMode, ProgressCallback, &context);
    // errno is saved before the next call, which may change it. Turning the digest back off keeps
    // later operations from computing it.
    const int error = errno;
    ob_encrypted_file_manager_set_output_digest(manager_.get(), 0);
    if (result != 0) {
        if (context.error)
            std::rethrow_exception(context.error);
        // The folder path lets the outcome name left-behind files with their full path.
        ThrowFileFailure(error, true, destination.FolderPath());
    }
    uint8_t digest[OB_WRITTEN_DIGEST_SIZE];
    struct stat written {};
    if (format != 0 || !ob_encrypted_file_manager_output_digest(manager_.get(), digest, &written))
        return FileIdentity();
    // When the status gives no known identity, no content digest is attached.
    FileIdentity identity = IdentityFromStatus(written);
    if (identity.known)
        identity.content = WrittenDigestText(digest, sizeof digest);
    return identity;
}

KeyItem CryptoEngine::CreateKey(const std::string& name, std::string_view passphrase)
{
    // The name is checked before the costly derivation runs.
    if (!IsValidKeyName(name))
        ThrowErrno(EINVAL);
    const PassphraseCopy copy(passphrase);
    uint8_t salt[kSaltLength];
    if (ob_random_generator_generate_bytes(salt, sizeof salt) != 0)
        ThrowErrno(ENOMEM);
    KekParams params;
    if (ob_kek_derive(copy.CString(), name.c_str(), OB_CIPHER_AES, kKeyLength, OB_ARGON2ID, OB_ARGON2_VERSION,
                      kArgon2MemoryKiB, kArgon2Iterations, kArgon2Parallelism, salt, sizeof salt, params.get()) != 0)
        ThrowErrno(EIO);

    Key key;
    key.guid = Utf16ToUtf8(Utf16FromLittleEndian(params->id, params->id_length));
    key.name = Utf16ToUtf8(Utf16FromLittleEndian(params->name, params->name_length));
    key.qualities = params->code;
    key.extension = SerializeExtension(params->extension);
    key.value.assign(params->key, params->key + params->key_length);
    // acceptStored is false, so a GUID already in the database fails the call even when its bytes
    // match.
    StoreKey(config_, key, copy.View(), false);
    // The key is returned with a zero-initialized date.
    return KeyItem(key.guid, key.name, std::tm{});
}

std::vector<uint8_t> CryptoEngine::AddStoredKey(const Key& key, bool withExtension)
{
    // The returned id bytes are the KEK id that the callers pass to the core's encrypt calls.
    ExtensionHolder extension;
    if (withExtension) {
        extension.reset(ob_kek_extension_deserialize(ob_const_buffer{key.extension.data(), key.extension.size()}));
        // An extension that fails to deserialize is reported as ENOMEM.
        if (!extension)
            ThrowErrno(ENOMEM);
    }
    std::vector<uint8_t> id = BytesFromUtf16(Utf8ToUtf16(key.guid));
    const std::vector<uint8_t> name = BytesFromUtf16(Utf8ToUtf16(key.name));
    // The storage keeps its own copy of the extension.
    if (ob_kek_storage_add(storage_.get(), id.data(), id.size(), name.data(), name.size(), kStoredKeyCode,
                           extension.get(), key.value.data(), key.value.size()) != 0)
        ThrowErrno(errno);
    return id;
}

// Adds the stored key for this call only and encrypts the file to destination under its id. A
// missing key is reported through KeyErrno as EPERM.
void CryptoEngine::EncryptWithKey(const std::string& source, const std::string& destination, const Key& key,
                                  int format, const ProgressFunction& progress)
{
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string sourcePath = AbsolutePath(source);
    const std::string destinationPath = AbsolutePath(destination);
    // Format 1 writes the key's Argon2 parameters into the header (with the integrity hash);
    // format 0 is the client-compatible format without them.
    const std::vector<uint8_t> id = AddStoredKey(key, format != 0);
    ProgressContext context{&progress, nullptr};
    if (ob_encrypted_file_manager_encrypt(manager_.get(), sourcePath.c_str(), destinationPath.c_str(), 1, id.data(),
                                          id.size(), kWriteMode, ProgressCallback, &context) != 0) {
        const int error = errno;
        if (context.error)
            std::rethrow_exception(context.error);
        ThrowFileFailure(error, true);
    }
}

// The path counterpart of the OpenedFile overload: the same key loading, with DecryptFile doing
// the work.
void CryptoEngine::DecryptWithKey(const std::string& source, const std::string& destination, const Key& key,
                                  const ProgressFunction& progress)
{
    const OperationScope scope(manager_.get(), storage_.get());
    const std::string sourcePath = AbsolutePath(source);
    const std::string destinationPath = AbsolutePath(destination);
    AddStoredKey(key, true);
    DecryptFile(sourcePath, destinationPath, progress);
}

}  // namespace vexmor::obpyx

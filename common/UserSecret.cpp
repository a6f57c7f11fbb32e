#include "UserSecret.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "SecretState.h"
#include "ob_botan.h"
#include "ob_providers.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

namespace {

const SecretSchema* Schema() {
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = "org.example.Password";
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0].name = "name";
        value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return value;
    }();
    return &schema;
}

// Which kind of keyring failure a libsecret error is. Errors of connecting to the session bus,
// and the bus's answers that nobody owns or can start the Secret Service's name, or that what
// answers there is no Secret Service, mean that no keyring can be reached.
SecretState KindOf(const GError* error) {
    // The bus's time limit for an answer ran out: the service is there and does not answer.
    if ((error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) ||
        (error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
          error->code == G_DBUS_ERROR_TIMED_OUT))) {
        return SecretState::NoAnswer;
    }
    if (error->domain == G_IO_ERROR) return SecretState::NoService;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretState::Locked;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return SecretState::NoService;
        default:
            break;
        }
    }
    return SecretState::Failed;
}

[[noreturn]] void ThrowGError(GError* error, const char* text) {
    int code = error->code;
    SecretState kind = KindOf(error);
    g_error_free(error);
    throw KeyringError(kind, code, text);
}

// True unless the Secret Service answers that it has no default collection (keyring): also when
// it cannot be asked, so that only a clear answer counts.
bool HasDefaultCollection(GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return true;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, cancellable, &error);
    const bool answered = error == nullptr;
    g_clear_error(&error);
    if (collection != nullptr) g_object_unref(collection);
    g_object_unref(service);
    return !answered || collection != nullptr;
}

void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) ob_wipe(bytes.data(), bytes.size(), 0, bytes.size());
}

}  // namespace

// One call into libsecret, waiting for the keyring: the cancellable it passes on, known to the
// limit while the call waits. Fails at once when the keyring counts as not answering.
class UserSecret::Call {
public:
    Call(UserSecret& owner, const char* what) : owner_(owner) {
        std::lock_guard<std::mutex> lock(owner_.waitMutex_);
        if (owner_.silent_) throw KeyringError(SecretState::NoAnswer, ETIMEDOUT, what);
        cancellable_ = g_cancellable_new();
        entry_ = owner_.waiting_.insert(owner_.waiting_.end(),
                                        Waiting{cancellable_, std::chrono::steady_clock::now(), &timedOut_});
        owner_.waitChanged_.notify_all();
    }
    ~Call() {
        {
            std::lock_guard<std::mutex> lock(owner_.waitMutex_);
            owner_.waiting_.erase(entry_);
        }
        g_object_unref(cancellable_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    // Throws the failure error stands for (released here): the keyring's own, or no answer when
    // the limit ended the call.
    [[noreturn]] void Throw(GError* error, const char* what) {
        bool timedOut = false;
        {
            std::lock_guard<std::mutex> lock(owner_.waitMutex_);
            timedOut = timedOut_;
        }
        if (timedOut) {
            g_error_free(error);
            throw KeyringError(SecretState::NoAnswer, ETIMEDOUT, what);
        }
        ThrowGError(error, what);
    }

private:
    UserSecret& owner_;
    GCancellable* cancellable_ = nullptr;
    bool timedOut_ = false;
    std::list<Waiting>::iterator entry_;
};

UserSecret::UserSecret(const std::string& name, BusEnd busEnd) : name_(name), busEnd_(busEnd) {
    ob_register_botan_providers();
}

UserSecret::~UserSecret() {
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        ending_ = true;
        waitChanged_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
}

void UserSecret::LimitWaits(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(waitMutex_);
    if (limited_) return;
    limited_ = true;
    limit_ = limit;
    limitedSince_ = std::chrono::steady_clock::now();
    watcher_ = std::thread([this] { Watch(); });
}

void UserSecret::Watch() {
    std::unique_lock<std::mutex> lock(waitMutex_);
    while (!ending_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (Waiting& call : waiting_) {
            if (*call.timedOut) continue;
            const auto deadline = std::max(call.since, limitedSince_) + limit_;
            if (deadline <= now) {
                // The call ends with a cancellation, told as no answer; so does every later one.
                *call.timedOut = true;
                silent_ = true;
                g_cancellable_cancel(call.cancellable);
            } else {
                next = std::min(next, deadline);
            }
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            waitChanged_.wait(lock);
        } else {
            waitChanged_.wait_until(lock, next);
        }
    }
}

void UserSecret::KeepRunningWhenTheBusEnds() {
    if (busEnd_ != BusEnd::FailsTheCall) return;
    if (bus_ != nullptr && !g_dbus_connection_is_closed(bus_)) return;
    if (bus_ != nullptr) g_object_unref(bus_);
    // libsecret talks over the process's shared session bus connection; held here, the one this
    // setting is made on stays the one it uses. Without a bus, libsecret's own call fails and
    // tells why.
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
}

void UserSecret::Get(std::vector<uint8_t>& secret) {
    Call call(*this, "Failed to lookup secret");
    KeepRunningWhenTheBusEnds();
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(Schema(), call.cancellable(), &error, "name", name_.c_str(),
                                              nullptr);
    if (error != nullptr) {
        secret_password_free(text);
        call.Throw(error, "Failed to lookup secret");
    }
    Wipe(secret);
    secret.clear();
    if (text == nullptr || text[0] == '\0') {
        secret_password_free(text);
        return;
    }
    size_t capacity = ob_base64_encoded_size(std::strlen(text));
    std::vector<uint8_t> buffer(capacity);
    size_t length = capacity;
    int rc = ob_base64_decode(text, buffer.data(), &length);
    secret_password_free(text);  // clears the text before freeing it
    if (rc != 0 || length > capacity) {
        Wipe(buffer);
        throw std::system_error(EILSEQ, std::generic_category(), "Failed to decode secret");
    }
    secret.reserve(length);
    secret.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    Wipe(buffer);
}

bool UserSecret::IsLocked() {
    std::optional<Call> call;
    try {
        call.emplace(*this, "Failed to search secret");
    } catch (const KeyringError&) {
        return false;
    }
    GCancellable* cancellable = call->cancellable();
    KeepRunningWhenTheBusEnds();
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return false;
    }
    bool locked = false;
    GHashTable* attributes = secret_attributes_build(Schema(), "name", name_.c_str(), nullptr);
    // Searching without unlocking shows locked items too, and asks the user nothing.
    GList* items = secret_service_search_sync(service, Schema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
    g_hash_table_unref(attributes);
    g_clear_error(&error);
    for (GList* item = items; item != nullptr; item = item->next) {
        if (secret_item_get_locked(SECRET_ITEM(item->data))) locked = true;
    }
    if (items == nullptr) {
        // A keyring may hide the items of a locked collection: nothing seen in a locked default
        // collection does not tell that the secret is gone.
        SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, cancellable, &error);
        g_clear_error(&error);
        if (collection != nullptr) {
            locked = secret_collection_get_locked(collection);
            g_object_unref(collection);
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return locked;
}

void UserSecret::Create(size_t length, std::vector<uint8_t>& secret) {
    Call call(*this, "Failed to store secret");
    KeepRunningWhenTheBusEnds();
    Wipe(secret);
    secret.clear();
    secret.resize(length);
    if (ob_random_generator_generate_bytes(secret.data(), length) != 0) {
        int code = errno;
        Wipe(secret);
        secret.clear();
        throw std::system_error(code, std::generic_category(), "Failed to generate secret");
    }
    // Zero-filled, so the encoded text stays terminated.
    size_t capacity = ob_base64_encoded_size(length);
    std::vector<char> text(capacity, '\0');
    size_t textLength = capacity;
    auto wipeText = [&text] { ob_wipe(text.data(), text.size(), 0, text.size()); };
    if (ob_base64_encode(secret.data(), length, text.data(), &textLength) != 0 ||
        textLength >= capacity) {
        wipeText();
        Wipe(secret);
        secret.clear();
        throw std::system_error(EILSEQ, std::generic_category(), "Failed to encode secret");
    }
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, name_.c_str(),
                                                 text.data(), call.cancellable(), &error, "name",
                                                 name_.c_str(), nullptr);
    wipeText();
    if (error != nullptr || !stored) {
        Wipe(secret);
        secret.clear();
        if (error != nullptr) {
            if (!HasDefaultCollection(call.cancellable())) {
                // The service answered; it had no default keyring, and making one asks for the
                // new keyring's password in a prompt, which could not be shown or was dismissed.
                const int code = error->code;
                g_error_free(error);
                throw KeyringError(SecretState::NotCreated, code, "Failed to store secret");
            }
            call.Throw(error, "Failed to store secret");
        }
        throw std::system_error(EIO, std::generic_category(), "Failed to store secret");
    }
}

}  // namespace vexmor::obpyx

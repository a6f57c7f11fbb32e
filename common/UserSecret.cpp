#include "UserSecret.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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

constexpr const char* kEndOfAttributes = nullptr;

[[noreturn]] void ThrowGError(GError* error, const char* text) {
    int code = error->code;
    g_error_free(error);
    throw std::system_error(code, std::generic_category(), text);
}

void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) ob_wipe(bytes.data(), bytes.size(), 0, bytes.size());
}

}  // namespace

UserSecret::UserSecret(const std::string& name) : name_(name) { ob_register_botan_providers(); }

UserSecret::~UserSecret() = default;

void UserSecret::Get(std::vector<uint8_t>& secret) {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(Schema(), nullptr, &error, "name", name_.c_str(),
                                              kEndOfAttributes);
    if (error != nullptr) {
        secret_password_free(text);
        ThrowGError(error, "Failed to lookup secret");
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

void UserSecret::Create(size_t length, std::vector<uint8_t>& secret) {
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
                                                 text.data(), nullptr, &error, "name",
                                                 name_.c_str(), kEndOfAttributes);
    wipeText();
    if (error != nullptr || !stored) {
        Wipe(secret);
        secret.clear();
        if (error != nullptr) ThrowGError(error, "Failed to store secret");
        throw std::system_error(EIO, std::generic_category(), "Failed to store secret");
    }
}

}  // namespace vexmor::obpyx

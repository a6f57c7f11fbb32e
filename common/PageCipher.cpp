/*
 * Implements the page cipher "custom" as plain callbacks and gathers them in the kCustomCipher
 * descriptor. A state comes from custom_cipher_allocate with a zero key, gets its key from
 * custom_cipher_generate_key, and is then used by the page calls. custom_cipher_free overwrites
 * the state before releasing it. Both page directions run through CryptPage, which builds one
 * cryptor per page from the state's key and the shared IV.
 */
#include "PageCipher.h"

#include <sqlite3.h>

#include "ob_providers.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

const uint8_t kCustomCipherIv[32] = {
    0x5b, 0x1e, 0xc7, 0x93, 0x2a, 0x6f, 0xd0, 0x48, 0x81, 0x3c, 0xe5, 0x17, 0x9a, 0x74, 0x0d, 0xb6,
    0x29, 0xf3, 0x58, 0xae, 0x04, 0xc1, 0x6b, 0x97, 0xe2, 0x3d, 0x85, 0x10, 0x7c, 0xd9, 0x46, 0xbb};

namespace {

constexpr int kPageFailed = 3;

// Makes a fresh cryptor for every page, so each page is chained from the same IV and never from a
// previous page. direction goes to the cryptor unchanged: 0 from encrypt_page, 1 from
// decrypt_page.
int CryptPage(void* state, unsigned char* data, int length, int direction) {
    auto* cipher = static_cast<CustomCipherState*>(state);
    if (cipher == nullptr || data == nullptr || length < 0) return kPageFailed;
    ob_symmetric_cryptor* cryptor =
        ob_symmetric_cryptor_create(OB_CIPHER_AES, OB_MODE_CBC, OB_PADDING_NONE, direction,
                                    cipher->key, static_cast<size_t>(cipher->keyLength));
    if (cryptor == nullptr) return kPageFailed;
    ssize_t produced = ob_symmetric_cryptor_crypt(cryptor, data, static_cast<size_t>(length),
                                                  kCustomCipherIv, sizeof kCustomCipherIv);
    ob_symmetric_cryptor_destroy(cryptor);
    // Success needs every byte transformed: a 4096-byte page must yield 4096, and any shorter
    // result returns kPageFailed.
    return produced == length ? 0 : kPageFailed;
}

}  // namespace

void* custom_cipher_allocate() {
    auto* state = static_cast<CustomCipherState*>(sqlite3_malloc(sizeof(CustomCipherState)));
    if (state == nullptr) return nullptr;
    // The cryptor takes its key size from keyLength, so it must match the 32-byte digest that
    // generate_key writes.
    state->keyLength = kCustomCipherKeyLength;
    for (uint8_t& byte : state->key) byte = 0;
    return state;
}

void custom_cipher_free(void* state) {
    if (state == nullptr) return;
    // Zeroes the key bytes before sqlite3_free, so they do not stay behind in freed memory.
    ob_wipe(state, sizeof(CustomCipherState), 0, sizeof(CustomCipherState));
    sqlite3_free(state);
}

void custom_cipher_clone(void* target, void* source) {
    auto* to = static_cast<CustomCipherState*>(target);
    const auto* from = static_cast<const CustomCipherState*>(source);
    to->keyLength = from->keyLength;
    for (int i = 0; i < kCustomCipherKeyLength; ++i) to->key[i] = from->key[i];
}

int custom_cipher_get_legacy(void*) { return 0; }

int custom_cipher_get_page_size(void*) { return 0; }

int custom_cipher_get_reserved(void*) { return 0; }

unsigned char* custom_cipher_get_salt(void*) { return nullptr; }

int custom_cipher_generate_key(void* state, sqlite3*, const void* password, int passwordLength,
                               int, const unsigned char*) {
    auto* cipher = static_cast<CustomCipherState*>(state);
    // A null password with length 0 passes, and the key becomes the SHA-256 of empty input.
    if (cipher == nullptr || passwordLength < 0 || (password == nullptr && passwordLength > 0)) {
        return 1;
    }
    if (ob_digest_compute(OB_DIGEST_SHA256, password, static_cast<size_t>(passwordLength),
                          cipher->key) != 0) {
        // Never leave a partial or all-zero key in use: the caller fails the keying.
        ob_wipe(cipher->key, sizeof cipher->key, 0, sizeof cipher->key);
        return 1;
    }
    return 0;
}

int custom_cipher_encrypt_page(void* state, int, unsigned char* data, int length, int) {
    return CryptPage(state, data, length, 0);
}

int custom_cipher_decrypt_page(void* state, int, unsigned char* data, int length, int) {
    return CryptPage(state, data, length, 1);
}

// Aggregate initialisation is positional, so these entries must follow CipherDescriptor's field
// order.
const CipherDescriptor kCustomCipher = {
    "custom",
    custom_cipher_allocate,
    custom_cipher_free,
    custom_cipher_clone,
    custom_cipher_get_legacy,
    custom_cipher_get_page_size,
    custom_cipher_get_reserved,
    custom_cipher_get_salt,
    custom_cipher_generate_key,
    custom_cipher_encrypt_page,
    custom_cipher_decrypt_page,
};

}  // namespace vexmor::obpyx

// The key database's page cipher "custom": every page is enciphered whole with AES-256 in CBC
// mode without padding, under the SHA-256 of the database secret and one fixed IV.
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;

namespace vexmor::obpyx {

// Length of the page key (SHA-256 of the secret).
constexpr int kCustomCipherKeyLength = 32;

// The initialisation value handed with every page to the cryptor; AES-CBC uses its first 16
// bytes. The same value serves every page of every database.
extern const uint8_t kCustomCipherIv[32];

// Cipher state of one keyed connection.
struct CustomCipherState {
    int keyLength;
    uint8_t key[kCustomCipherKeyLength];
};

// Allocates a state with a zero key (sqlite3_malloc); NULL when memory is exhausted.
void* custom_cipher_allocate();
// Overwrites the whole state with zeros and frees it; NULL is ignored.
void custom_cipher_free(void* state);
// Copies key length and key.
void custom_cipher_clone(void* target, void* source);
// 0: no legacy mode.
int custom_cipher_get_legacy(void* state);
// 0: the database's page size applies.
int custom_cipher_get_page_size(void* state);
// 0: no bytes reserved at the end of a page.
int custom_cipher_get_reserved(void* state);
// NULL: no salt.
unsigned char* custom_cipher_get_salt(void* state);
// The page key becomes SHA-256 of the password bytes. Returns 0 on success; on failure the key
// is left zero and non-zero is returned, so that the keying fails.
int custom_cipher_generate_key(void* state, sqlite3* db, const void* password, int passwordLength,
                               int rekey, const unsigned char* salt);
// Transform one page in place; 0 on success, 3 on failure (no cryptor, or a length that is not
// processed whole). The page number and the reserved count do not take part.
int custom_cipher_encrypt_page(void* state, int page, unsigned char* data, int length,
                               int reserved);
int custom_cipher_decrypt_page(void* state, int page, unsigned char* data, int length,
                               int reserved);

// The cipher's descriptor: name and callbacks, as the page-cipher layer calls them.
struct CipherDescriptor {
    char name[32];
    void* (*allocate)();
    void (*free)(void* state);
    void (*clone)(void* target, void* source);
    int (*getLegacy)(void* state);
    int (*getPageSize)(void* state);
    int (*getReserved)(void* state);
    unsigned char* (*getSalt)(void* state);
    int (*generateKey)(void* state, sqlite3* db, const void* password, int passwordLength,
                       int rekey, const unsigned char* salt);
    int (*encryptPage)(void* state, int page, unsigned char* data, int length, int reserved);
    int (*decryptPage)(void* state, int page, unsigned char* data, int length, int reserved);
};

// The descriptor of "custom", cipher number 6.
extern const CipherDescriptor kCustomCipher;
constexpr int kCustomCipherNumber = 6;

}  // namespace vexmor::obpyx

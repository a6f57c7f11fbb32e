/*
 * Crypto provider tables. The core never calls a cryptographic library directly: every
 * primitive is reached through one of seven constant tables of function pointers, each
 * installed in a process-wide slot, and through the forwarding functions below.
 *
 * Unless said otherwise, a function that fails returns NULL, -1 or a non-zero value and leaves
 * the cause in errno (EINVAL bad arguments, ENOMEM allocation, EIO a failed cryptographic step,
 * ENOSYS when the provider slot it needs is still empty).
 */
#ifndef OB_PROVIDERS_H
#define OB_PROVIDERS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- provider objects: each begins with a pointer to its constant operations table ---- */

typedef struct ob_symmetric_cryptor ob_symmetric_cryptor;
typedef struct ob_digest ob_digest;
typedef struct ob_hmac ob_hmac;

typedef struct ob_symmetric_cryptor_ops {
    void (*destroy)(ob_symmetric_cryptor *cryptor);
    /* Transforms data in place as one complete message starting with the IV (CBC) or tweak
     * (XTS); returns the number of bytes produced or -1. */
    ssize_t (*crypt)(ob_symmetric_cryptor *cryptor, uint8_t *data, size_t length, const uint8_t *iv,
                     size_t ivLength);
} ob_symmetric_cryptor_ops;

struct ob_symmetric_cryptor {
    const ob_symmetric_cryptor_ops *ops;
};

typedef struct ob_digest_ops {
    void (*destroy)(ob_digest *digest);
    int (*clear)(ob_digest *digest);
    int (*update)(ob_digest *digest, const void *data, size_t length);
    int (*final)(ob_digest *digest, uint8_t *out); /* out holds at least the digest size */
} ob_digest_ops;

struct ob_digest {
    const ob_digest_ops *ops;
};

typedef struct ob_hmac_ops {
    void (*destroy)(ob_hmac *hmac);
    int (*clear)(ob_hmac *hmac);
    int (*set_key)(ob_hmac *hmac, const uint8_t *key, size_t length);
    int (*update)(ob_hmac *hmac, const void *data, size_t length);
    int (*final)(ob_hmac *hmac, uint8_t *out); /* 32 bytes */
} ob_hmac_ops;

struct ob_hmac {
    const ob_hmac_ops *ops;
};

/* ---- provider tables ---- */

typedef struct ob_symmetric_cryptor_provider {
    /* 0 equal, non-zero different */
    int (*constant_time_compare)(const void *a, const void *b, size_t length);
    ob_symmetric_cryptor *(*create)(int cipher, int mode, int padding, int direction,
                                    const uint8_t *key, size_t keyLength);
} ob_symmetric_cryptor_provider;

typedef struct ob_digest_provider {
    ob_digest *(*create)(int type);
    int (*compute)(int type, const void *data, size_t length, uint8_t *out);
} ob_digest_provider;

typedef struct ob_base64_provider {
    /* outLength: capacity of out on entry, the length the provider reports on return */
    int (*encode)(const uint8_t *data, size_t length, char *out, size_t *outLength);
    int (*decode)(const char *text, size_t textLength, uint8_t *out, size_t *outLength);
} ob_base64_provider;

typedef struct ob_pwdhash_provider {
    int (*hash)(const char *passphrase, uint8_t argon2Type, uint8_t version, uint32_t memoryKiB,
                uint16_t iterations, uint16_t parallelism, const uint8_t *salt, size_t saltLength,
                uint8_t *out, size_t outLength);
} ob_pwdhash_provider;

typedef struct ob_key_wrapper_provider {
    size_t (*wrapped_size)(size_t keyLength);
    size_t (*unwrapped_size)(size_t wrappedLength);
    int (*wrap)(const uint8_t *kek, size_t kekLength, const uint8_t *key, size_t keyLength,
                uint8_t *out);
    int (*unwrap)(const uint8_t *kek, size_t kekLength, const uint8_t *wrapped, size_t wrappedLength,
                  uint8_t *out);
} ob_key_wrapper_provider;

typedef struct ob_random_generator_provider {
    int (*generate_bytes)(uint8_t *out, size_t length);
} ob_random_generator_provider;

typedef struct ob_hmac_provider {
    ob_hmac *(*create)(int type);
} ob_hmac_provider;

/* ---- installing: each setter stores the table pointer, replacing any earlier one ---- */

void ob_symmetric_cryptor_set_provider(const ob_symmetric_cryptor_provider *provider);
void ob_digest_set_provider(const ob_digest_provider *provider);
void ob_base64_set_provider(const ob_base64_provider *provider);
void ob_pwdhash_set_provider(const ob_pwdhash_provider *provider);
void ob_key_wrapper_set_provider(const ob_key_wrapper_provider *provider);
void ob_random_generator_set_provider(const ob_random_generator_provider *provider);
void ob_hmac_set_provider(const ob_hmac_provider *provider);

/* ---- symmetric cryptor ---- */

/* cipher: ob_cipher; mode: ob_cipher_mode; padding: ob_padding; direction: 0 encrypt, else
 * decrypt. */
ob_symmetric_cryptor *ob_symmetric_cryptor_create(int cipher, int mode, int padding, int direction,
                                                  const uint8_t *key, size_t keyLength);
ssize_t ob_symmetric_cryptor_crypt(ob_symmetric_cryptor *cryptor, uint8_t *data, size_t length,
                                   const uint8_t *iv, size_t ivLength);
void ob_symmetric_cryptor_destroy(ob_symmetric_cryptor *cryptor); /* NULL is ignored */
int ob_constant_time_compare(const void *a, const void *b, size_t length);

/* ---- digest (ob_digest_type) ---- */

ob_digest *ob_digest_create(int type);
void ob_digest_destroy(ob_digest *digest); /* NULL is ignored */
int ob_digest_clear(ob_digest *digest);
int ob_digest_update(ob_digest *digest, const void *data, size_t length);
int ob_digest_final(ob_digest *digest, uint8_t *out);
/* out holds at least ob_digest_size(type) bytes */
int ob_digest_compute(int type, const void *data, size_t length, uint8_t *out);
size_t ob_digest_size(int type); /* 16 MD5, 32 SHA-256, 0 otherwise */

/* ---- HMAC (ob_hmac_type) ---- */

ob_hmac *ob_hmac_create(int type);
void ob_hmac_destroy(ob_hmac *hmac); /* NULL is ignored */
int ob_hmac_clear(ob_hmac *hmac);
int ob_hmac_set_key(ob_hmac *hmac, const uint8_t *key, size_t length);
int ob_hmac_update(ob_hmac *hmac, const void *data, size_t length);
int ob_hmac_final(ob_hmac *hmac, uint8_t *out);
size_t ob_hmac_size(int type); /* 32 HMAC-SHA-256, 0 otherwise */

/* ---- Argon2 password hash (argon2Type: ob_argon2_type; version must be 19) ---- */

int ob_pwdhash_hash(const char *passphrase, uint8_t argon2Type, uint8_t version, uint32_t memoryKiB,
                    uint16_t iterations, uint16_t parallelism, const uint8_t *salt,
                    size_t saltLength, uint8_t *out, size_t outLength);

/* ---- RFC 3394 key wrap ---- */

size_t ob_key_wrapper_wrapped_size(size_t length);
size_t ob_key_wrapper_unwrapped_size(size_t length);
/* 0 on success, 1 on any failure; out holds wrapped_size / unwrapped_size bytes */
int ob_key_wrapper_wrap(const uint8_t *kek, size_t kekLength, const uint8_t *input,
                        size_t inputLength, uint8_t *out);
int ob_key_wrapper_unwrap(const uint8_t *kek, size_t kekLength, const uint8_t *input,
                          size_t inputLength, uint8_t *out);

/* ---- random generator ---- */

int ob_random_generator_generate_bytes(uint8_t *out, size_t length);
/* Fills out[0 .. size-2] with random characters of the alphabet and out[size-1] with a zero
 * byte; 0 on success, 1 on failure. */
int ob_random_generator_generate_string(char *out, size_t size, const char *alphabet,
                                        size_t alphabetLength);

/* ---- base64 (RFC 4648 standard alphabet, padded) ---- */

/* outLength: capacity of out on entry, the reported length on return */
int ob_base64_encode(const uint8_t *data, size_t length, char *out, size_t *outLength);
/* text is NUL-terminated */
int ob_base64_decode(const char *text, uint8_t *out, size_t *outLength);
/* A capacity that holds the encoded text of n bytes and a terminating zero byte. */
size_t ob_base64_encoded_size(size_t n);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Basic types shared by the whole core: byte-range records and the numeric codes of ciphers,
 * modes, paddings, digests and Argon2 variants.
 */
#ifndef OB_TYPES_H
#define OB_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte range the callee fills (heap buffer handed to the caller, or a view into an object). */
typedef struct ob_buffer {
    uint8_t *data;
    size_t size;
} ob_buffer;

/* A read-only byte range: the caller owns the bytes. */
typedef struct ob_const_buffer {
    const uint8_t *data;
    size_t size;
} ob_const_buffer;

typedef enum ob_cipher {
    OB_CIPHER_AES = 1,
    OB_CIPHER_DES = 2,
    OB_CIPHER_DES_EDE = 3,
    OB_CIPHER_IDEA = 4,
    OB_CIPHER_RC4 = 5
} ob_cipher;

typedef enum ob_cipher_mode {
    OB_MODE_CBC = 1,
    OB_MODE_XTS = 2,
    OB_MODE_NONE = 3 /* the cipher is named with an empty mode part */
} ob_cipher_mode;

typedef enum ob_padding {
    OB_PADDING_NONE = 1,
    OB_PADDING_PKCS7 = 2
} ob_padding;

typedef enum ob_digest_type {
    OB_DIGEST_MD5 = 1,
    OB_DIGEST_SHA256 = 2
} ob_digest_type;

typedef enum ob_hmac_type {
    OB_HMAC_SHA256 = 1
} ob_hmac_type;

typedef enum ob_argon2_type {
    OB_ARGON2D = 0,
    OB_ARGON2I = 1,
    OB_ARGON2ID = 2
} ob_argon2_type;

#define OB_ARGON2_VERSION 19

/* Direction of a symmetric cryptor: 0 encrypts, any other value decrypts. */
#define OB_ENCRYPT 0
#define OB_DECRYPT 1

#ifdef __cplusplus
}
#endif

#endif

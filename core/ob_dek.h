/*
 * Data-encryption key: the random key of one encrypted file, held only inside a ready pair of
 * symmetric cryptors (one encrypting, one decrypting) for the file's cipher and mode. Every
 * encrypt or decrypt call is one complete cipher operation starting from the given IV (CBC)
 * or tweak (XTS): one 512-byte sector, or the 32-byte integrity key, per call.
 * A DEK may hold several lanes, each its own pair of cryptors for the same key, so that as many
 * threads can process sectors of the file at once, one lane per thread; lane 0 is the one
 * ob_dek_encrypt and ob_dek_decrypt use. One owner, no lock.
 */
#ifndef OB_DEK_H
#define OB_DEK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ob_crypto_threads.h"
#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ob_dek ob_dek;

#define OB_DEK_MAX_LANES OB_CRYPTO_MAX_THREADS

/* cipher is an ob_cipher, mode an ob_cipher_mode (OB_MODE_CBC or OB_MODE_XTS). The key bytes
 * are not kept; the caller wipes them. NULL when a cryptor cannot be created. Makes one lane
 * per thread of a file's sector work (ob_sector_threads). */
ob_dek *ob_dek_create(int cipher, int mode, const uint8_t *key, size_t key_length);
/* The same with the given number of lanes (at least 1, at most OB_DEK_MAX_LANES). Only the
 * first lane must be made; when a further one cannot be, the DEK keeps the lanes it has. */
ob_dek *ob_dek_create_lanes(int cipher, int mode, const uint8_t *key, size_t key_length,
                            unsigned lanes);
/* The number of lanes; 0 for NULL. */
unsigned ob_dek_get_lanes(const ob_dek *dek);
/* As ob_dek_encrypt and ob_dek_decrypt through the cryptors of one lane; -1 with EINVAL for a
 * lane the DEK does not have. */
ssize_t ob_dek_encrypt_lane(ob_dek *dek, unsigned lane, uint8_t *buffer, size_t length,
                            const uint8_t *iv, size_t iv_length);
ssize_t ob_dek_decrypt_lane(ob_dek *dek, unsigned lane, uint8_t *buffer, size_t length,
                            const uint8_t *iv, size_t iv_length);
/* Encrypts or decrypts the buffer in place; returns the bytes processed or -1. Callers treat
 * any result other than length as failure. */
ssize_t ob_dek_encrypt(ob_dek *dek, uint8_t *buffer, size_t length, const uint8_t *iv,
                       size_t iv_length);
ssize_t ob_dek_decrypt(ob_dek *dek, uint8_t *buffer, size_t length, const uint8_t *iv,
                       size_t iv_length);
/* The mode given at creation; 0 for NULL. */
int ob_dek_get_mode(const ob_dek *dek);
/* NULL is ignored. */
void ob_dek_destroy(ob_dek *dek);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Data-encryption key: the random key of one encrypted file, held only inside a ready pair of
 * symmetric cryptors (one encrypting, one decrypting) for the file's cipher and mode. Every
 * encrypt or decrypt call is one complete cipher operation starting from the given IV (CBC)
 * or tweak (XTS): one 512-byte sector, or the 32-byte integrity key, per call.
 * One owner, no lock.
 */
#ifndef OB_DEK_H
#define OB_DEK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ob_dek ob_dek;

/* cipher is an ob_cipher, mode an ob_cipher_mode (OB_MODE_CBC or OB_MODE_XTS). The key bytes
 * are not kept; the caller wipes them. NULL when a cryptor cannot be created. */
ob_dek *ob_dek_create(int cipher, int mode, const uint8_t *key, size_t key_length);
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

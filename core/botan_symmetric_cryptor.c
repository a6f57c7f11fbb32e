/*
 * Symmetric cryptor over Botan's cipher modes, and constant-time comparison.
 */
#include "botan_private.h"
#include "ob_endian.h"
#include "ob_logger.h"
#include "ob_providers.h"
#include "ob_utils.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OB_LOG_CATEGORY("SymmetricCryptor")

typedef struct botan_symmetric_cryptor {
    ob_symmetric_cryptor base;
    botan_cipher_t handle;
    size_t nonce_length;
    /*
     * XTS over whole 16-byte blocks: the two AES halves of the key as block ciphers, so that a
     * sector goes through the block cipher in one call of many blocks, which Botan's XTS mode
     * does not do for short messages. Both NULL for every other cipher and mode.
     */
    botan_block_cipher_t xts_data;
    botan_block_cipher_t xts_tweak;
    int decrypt;
} botan_symmetric_cryptor;

#define XTS_BLOCK 16
/* Blocks whose tweaks are computed before one call of the block cipher. */
#define XTS_BATCH 64

static const char *aes_name(size_t keyLength)
{
    switch (keyLength) {
    case 16:
        return "AES-128";
    case 24:
        return "AES-192";
    case 32:
        return "AES-256";
    default:
        return NULL;
    }
}

/* Writes the Botan name of the cipher ("AES-256/XTS/NoPadding") into name; 0 on success, 1
 * for a combination without a name. */
static int cipher_name(char *name, size_t capacity, int cipher, int mode, int padding,
                       size_t keyLength)
{
    const char *cipherName;
    const char *modeName;
    if (cipher == OB_CIPHER_AES && mode == OB_MODE_XTS) {
        /* An XTS key holds two AES keys; the AES size follows one half. */
        if (keyLength % 2 != 0)
            return 1;
        cipherName = aes_name(keyLength / 2);
        modeName = "XTS";
    } else {
        switch (cipher) {
        case OB_CIPHER_AES:
            cipherName = aes_name(keyLength);
            break;
        case OB_CIPHER_DES:
            cipherName = "DES";
            break;
        case OB_CIPHER_DES_EDE:
            cipherName = "DES-EDE";
            break;
        case OB_CIPHER_IDEA:
            cipherName = "IDEA";
            break;
        case OB_CIPHER_RC4:
            cipherName = "RC4";
            break;
        default:
            cipherName = NULL;
            break;
        }
        switch (mode) {
        case OB_MODE_CBC:
            modeName = "CBC";
            break;
        case OB_MODE_XTS:
            modeName = "XTS";
            break;
        case OB_MODE_NONE:
            modeName = "";
            break;
        default:
            modeName = NULL;
            break;
        }
    }
    const char *paddingName;
    switch (padding) {
    case OB_PADDING_NONE:
        paddingName = "NoPadding";
        break;
    case OB_PADDING_PKCS7:
        paddingName = "PKCS7";
        break;
    default:
        paddingName = NULL;
        break;
    }
    if (cipherName == NULL || modeName == NULL || paddingName == NULL)
        return 1;
    int written = cipher == OB_CIPHER_RC4
                      ? snprintf(name, capacity, "%s", cipherName)
                      : snprintf(name, capacity, "%s/%s/%s", cipherName, modeName, paddingName);
    return written < 0 || (size_t)written >= capacity;
}

static void cryptor_destroy(ob_symmetric_cryptor *cryptor)
{
    if (cryptor == NULL)
        return;
    botan_symmetric_cryptor *self = (botan_symmetric_cryptor *)cryptor;
    /* Botan wipes the key schedule when the cipher object is destroyed. */
    botan_cipher_destroy(self->handle);
    if (self->xts_data != NULL)
        botan_block_cipher_destroy(self->xts_data);
    if (self->xts_tweak != NULL)
        botan_block_cipher_destroy(self->xts_tweak);
    free(self);
}

/* A 64-bit value as it lies in memory when stored little-endian. */
static inline uint64_t in_le_order(uint64_t value)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(value);
#else
    return value;
#endif
}

/*
 * XTS (IEEE 1619) of length bytes, a multiple of 16, in place: the tweak is the 16-byte IV
 * encrypted under the second key half; block j is XORed with the tweak times alpha^j in
 * GF(2^128) before and after the first key half's AES. The same bytes as Botan's XTS mode.
 */
static int xts_crypt(botan_symmetric_cryptor *self, uint8_t *data, size_t length,
                     const uint8_t *iv)
{
    uint64_t tweaks[XTS_BATCH * 2];
    uint8_t tweak[XTS_BLOCK];
    int result = botan_block_cipher_encrypt_blocks(self->xts_tweak, iv, tweak, 1);
    uint64_t low = ob_load_le64(tweak);
    uint64_t high = ob_load_le64(tweak + 8);
    size_t blocks = length / XTS_BLOCK;
    for (size_t done = 0; result == 0 && done < blocks;) {
        size_t count = blocks - done < XTS_BATCH ? blocks - done : XTS_BATCH;
        uint8_t *p = data + done * XTS_BLOCK;
        for (size_t j = 0; j < count; j++) {
            uint64_t word[2];
            tweaks[2 * j] = in_le_order(low);
            tweaks[2 * j + 1] = in_le_order(high);
            memcpy(word, p + j * XTS_BLOCK, XTS_BLOCK);
            word[0] ^= tweaks[2 * j];
            word[1] ^= tweaks[2 * j + 1];
            memcpy(p + j * XTS_BLOCK, word, XTS_BLOCK);
            /* Multiplication by alpha: a left shift of the little-endian 128-bit value, the
             * bit shifted out folded back in as x^7 + x^2 + x + 1. */
            uint64_t carry = high >> 63;
            high = (high << 1) | (low >> 63);
            low = (low << 1) ^ (0x87 & (0 - carry));
        }
        result = self->decrypt ? botan_block_cipher_decrypt_blocks(self->xts_data, p, p, count)
                               : botan_block_cipher_encrypt_blocks(self->xts_data, p, p, count);
        for (size_t j = 0; j < count; j++) {
            uint64_t word[2];
            memcpy(word, p + j * XTS_BLOCK, XTS_BLOCK);
            word[0] ^= tweaks[2 * j];
            word[1] ^= tweaks[2 * j + 1];
            memcpy(p + j * XTS_BLOCK, word, XTS_BLOCK);
        }
        done += count;
    }
    ob_wipe(tweaks, sizeof tweaks, 0, sizeof tweaks);
    ob_wipe(tweak, sizeof tweak, 0, sizeof tweak);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_block_cipher failed: %d", result);
        ob_botan_set_errno(result);
        return -1;
    }
    return 0;
}

static ssize_t cryptor_crypt(ob_symmetric_cryptor *cryptor, uint8_t *data, size_t length,
                             const uint8_t *iv, size_t ivLength)
{
    botan_symmetric_cryptor *self = (botan_symmetric_cryptor *)cryptor;
    if ((data == NULL && length > 0) || (iv == NULL && ivLength > 0) || length > SSIZE_MAX) {
        errno = EINVAL;
        return -1;
    }
    /* Whole blocks under a full tweak; ciphertext stealing and odd IVs are Botan's. */
    if (self->xts_data != NULL && ivLength >= XTS_BLOCK && length >= XTS_BLOCK
        && length % XTS_BLOCK == 0)
        return xts_crypt(self, data, length, iv) == 0 ? (ssize_t)length : -1;
    /* A longer IV is cut to the cipher's nonce length (AES-CBC takes the first 16 bytes). */
    size_t nonceLength = ivLength < self->nonce_length ? ivLength : self->nonce_length;
    int started = botan_cipher_start(self->handle, iv, nonceLength);
    size_t written = 0;
    size_t consumed = 0;
    int updated = started;
    if (started == 0)
        updated = botan_cipher_update(self->handle, BOTAN_CIPHER_UPDATE_FLAG_FINAL, data, length,
                                      &written, data, length, &consumed);
    if (started != 0 || updated != 0 || consumed != length || written > length) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_cipher_update failed: %d", started + updated);
        if (started != 0 || updated != 0)
            ob_botan_set_errno(started != 0 ? started : updated);
        else
            errno = EIO;
        return -1;
    }
    return (ssize_t)written;
}

static const ob_symmetric_cryptor_ops cryptor_ops = {
    cryptor_destroy,
    cryptor_crypt,
};

/* Keys the two block ciphers of XTS with the halves of the key; 0, or -1 with none kept. */
static int xts_blocks_init(botan_symmetric_cryptor *self, const uint8_t *key, size_t keyLength)
{
    const char *name = aes_name(keyLength / 2);
    size_t half = keyLength / 2;
    if (name == NULL)
        return -1;
    if (botan_block_cipher_init(&self->xts_data, name) != 0) {
        self->xts_data = NULL;
        return -1;
    }
    if (botan_block_cipher_init(&self->xts_tweak, name) != 0) {
        self->xts_tweak = NULL;
    } else if (botan_block_cipher_set_key(self->xts_data, key, half) == 0
               && botan_block_cipher_set_key(self->xts_tweak, key + half, half) == 0) {
        return 0;
    }
    botan_block_cipher_destroy(self->xts_data);
    if (self->xts_tweak != NULL)
        botan_block_cipher_destroy(self->xts_tweak);
    self->xts_data = self->xts_tweak = NULL;
    return -1;
}

static ob_symmetric_cryptor *cryptor_create(int cipher, int mode, int padding, int direction,
                                            const uint8_t *key, size_t keyLength)
{
    char name[64];
    if ((key == NULL && keyLength > 0) ||
        cipher_name(name, sizeof name, cipher, mode, padding, keyLength) != 0) {
        errno = EINVAL;
        return NULL;
    }
    botan_symmetric_cryptor *self = calloc(1, sizeof *self);
    if (self == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    uint32_t flags = direction == OB_ENCRYPT ? 0 : 1;
    int initialised = botan_cipher_init(&self->handle, name, flags);
    int keyed = initialised == 0 ? botan_cipher_set_key(self->handle, key, keyLength) : initialised;
    if (initialised != 0 || keyed != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_cipher_set_key failed for key size %zu", keyLength);
        if (initialised == 0)
            botan_cipher_destroy(self->handle);
        free(self);
        errno = keyed == BOTAN_FFI_ERROR_OUT_OF_MEMORY ? ENOMEM : EINVAL;
        return NULL;
    }
    if (botan_cipher_get_default_nonce_length(self->handle, &self->nonce_length) != 0) {
        botan_cipher_destroy(self->handle);
        free(self);
        errno = EIO;
        return NULL;
    }
    if (cipher == OB_CIPHER_AES && mode == OB_MODE_XTS && padding == OB_PADDING_NONE
        && self->nonce_length == XTS_BLOCK && xts_blocks_init(self, key, keyLength) != 0) {
        botan_cipher_destroy(self->handle);
        free(self);
        errno = EIO;
        return NULL;
    }
    self->decrypt = direction != OB_ENCRYPT;
    self->base.ops = &cryptor_ops;
    return &self->base;
}

static int constant_time_compare(const void *a, const void *b, size_t length)
{
    if (length == 0)
        return 0;
    if (a == NULL || b == NULL) {
        errno = EINVAL;
        return 1;
    }
    /* Botan answers 0 for equal and -1 for different. */
    return botan_constant_time_compare(a, b, length) == 0 ? 0 : 1;
}

const ob_symmetric_cryptor_provider ob_botan_symmetric_cryptor_provider = {
    constant_time_compare,
    cryptor_create,
};

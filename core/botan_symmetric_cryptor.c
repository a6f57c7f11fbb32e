/*
 * Symmetric cryptor over Botan's cipher modes, and constant-time comparison.
 */
#include "botan_private.h"
#include "ob_logger.h"
#include "ob_providers.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

OB_LOG_CATEGORY("SymmetricCryptor")

typedef struct botan_symmetric_cryptor {
    ob_symmetric_cryptor base;
    botan_cipher_t handle;
    size_t nonce_length;
} botan_symmetric_cryptor;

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
    free(self);
}

static ssize_t cryptor_crypt(ob_symmetric_cryptor *cryptor, uint8_t *data, size_t length,
                             const uint8_t *iv, size_t ivLength)
{
    botan_symmetric_cryptor *self = (botan_symmetric_cryptor *)cryptor;
    if ((data == NULL && length > 0) || (iv == NULL && ivLength > 0) || length > SSIZE_MAX) {
        errno = EINVAL;
        return -1;
    }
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

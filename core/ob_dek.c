#include "ob_dek.h"

#include <errno.h>
#include <stdlib.h>

#include "ob_errno_private.h"
#include "ob_logger.h"
#include "ob_providers.h"

OB_LOG_CATEGORY("DEK")

struct ob_dek {
    ob_symmetric_cryptor *encryptor;
    ob_symmetric_cryptor *decryptor;
    int mode;
};

ob_dek *ob_dek_create(int cipher, int mode, const uint8_t *key, size_t key_length)
{
    ob_dek *dek = calloc(1, sizeof *dek);
    if (dek == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    errno = 0;
    dek->encryptor = ob_symmetric_cryptor_create(cipher, mode, OB_PADDING_NONE, OB_ENCRYPT, key,
                                                 key_length);
    if (dek->encryptor != NULL)
        dek->decryptor = ob_symmetric_cryptor_create(cipher, mode, OB_PADDING_NONE, OB_DECRYPT,
                                                     key, key_length);
    if (dek->encryptor == NULL || dek->decryptor == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_symmetric_cryptor_create failed");
        ob_symmetric_cryptor_destroy(dek->encryptor);
        free(dek);
        ob_errno_fallback(EINVAL);
        return NULL;
    }
    dek->mode = mode;
    return dek;
}

ssize_t ob_dek_encrypt(ob_dek *dek, uint8_t *buffer, size_t length, const uint8_t *iv,
                       size_t iv_length)
{
    if (dek == NULL) {
        errno = EINVAL;
        return -1;
    }
    return ob_symmetric_cryptor_crypt(dek->encryptor, buffer, length, iv, iv_length);
}

ssize_t ob_dek_decrypt(ob_dek *dek, uint8_t *buffer, size_t length, const uint8_t *iv,
                       size_t iv_length)
{
    if (dek == NULL) {
        errno = EINVAL;
        return -1;
    }
    return ob_symmetric_cryptor_crypt(dek->decryptor, buffer, length, iv, iv_length);
}

int ob_dek_get_mode(const ob_dek *dek)
{
    return dek != NULL ? dek->mode : 0;
}

void ob_dek_destroy(ob_dek *dek)
{
    if (dek == NULL)
        return;
    ob_symmetric_cryptor_destroy(dek->encryptor);
    ob_symmetric_cryptor_destroy(dek->decryptor);
    free(dek);
}

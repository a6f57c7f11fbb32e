/*
 * Builds a data-encryption key as up to OB_DEK_MAX_LANES pairs of symmetric cryptors, all made
 * from the same key bytes. Creation fails unless lane 0 is made; it then adds further lanes until
 * the requested count is reached or one cannot be made. Each crypt call checks the lane index
 * against lane_count and passes the buffer to that lane's encrypting or decrypting cryptor, and
 * the calls without a lane use lane 0. Destroy frees the cryptors of every counted lane.
 */
#include "ob_dek.h"

#include <errno.h>
#include <stdlib.h>

#include "ob_errno_private.h"
#include "ob_logger.h"
#include "ob_providers.h"
#include "ob_crypto_threads.h"

OB_LOG_CATEGORY("DEK")

/* One encrypting and one decrypting cryptor; a lane is used by one thread at a time. */
typedef struct ob_dek_lane {
    ob_symmetric_cryptor *encryptor;
    ob_symmetric_cryptor *decryptor;
} ob_dek_lane;

struct ob_dek {
    ob_dek_lane lanes[OB_DEK_MAX_LANES]; /* lane 0 always exists */
    /* Every lane below this count holds both cryptors. The bounds checks and destroy rely on this. */
    unsigned lane_count;
    int mode;
};

static int lane_create(ob_dek_lane *lane, int cipher, int mode, const uint8_t *key,
                       size_t key_length)
{
    lane->encryptor = ob_symmetric_cryptor_create(cipher, mode, OB_PADDING_NONE, OB_ENCRYPT, key,
                                                  key_length);
    if (lane->encryptor != NULL)
        lane->decryptor = ob_symmetric_cryptor_create(cipher, mode, OB_PADDING_NONE, OB_DECRYPT,
                                                      key, key_length);
    /* The struct comes zeroed from calloc, so a decryptor that was never created is still NULL
       here. A lane that failed keeps neither cryptor. */
    if (lane->encryptor == NULL || lane->decryptor == NULL) {
        ob_symmetric_cryptor_destroy(lane->encryptor);
        lane->encryptor = NULL;
        return -1;
    }
    return 0;
}

ob_dek *ob_dek_create_lanes(int cipher, int mode, const uint8_t *key, size_t key_length,
                            unsigned lanes)
{
    ob_dek *dek = calloc(1, sizeof *dek);
    if (dek == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    /* errno is cleared before lane 0 is made, so any value seen afterwards comes from that
       creation. */
    errno = 0;
    if (lane_create(&dek->lanes[0], cipher, mode, key, key_length) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_symmetric_cryptor_create failed");
        free(dek);
        ob_errno_fallback(EINVAL);
        return NULL;
    }
    dek->lane_count = 1;
    /* A request of 0 still yields one lane, because lane 0 is already counted and the loop never
       runs. */
    if (lanes > OB_DEK_MAX_LANES)
        lanes = OB_DEK_MAX_LANES;
    /* Further lanes only let more threads work at once; when one cannot be made, the DEK
     * works with the lanes it has. */
    int saved_errno = errno;
    /* The first lane that fails stops the loop. Its slot is left out of lane_count, so later calls
       reject it and destroy skips it. */
    while (dek->lane_count < lanes
           && lane_create(&dek->lanes[dek->lane_count], cipher, mode, key, key_length) == 0)
        dek->lane_count++;
    /* Restoring errno keeps failures of the optional lanes from reaching the caller. */
    errno = saved_errno;
    dek->mode = mode;
    return dek;
}

ob_dek *ob_dek_create(int cipher, int mode, const uint8_t *key, size_t key_length)
{
    return ob_dek_create_lanes(cipher, mode, key, key_length, ob_sector_threads());
}

ssize_t ob_dek_encrypt_lane(ob_dek *dek, unsigned lane, uint8_t *buffer, size_t length,
                            const uint8_t *iv, size_t iv_length)
{
    /* Rejects lanes that failed or were never requested; for example, lane 3 on a DEK with two
       lanes. */
    if (dek == NULL || lane >= dek->lane_count) {
        errno = EINVAL;
        return -1;
    }
    return ob_symmetric_cryptor_crypt(dek->lanes[lane].encryptor, buffer, length, iv, iv_length);
}

ssize_t ob_dek_decrypt_lane(ob_dek *dek, unsigned lane, uint8_t *buffer, size_t length,
                            const uint8_t *iv, size_t iv_length)
{
    if (dek == NULL || lane >= dek->lane_count) {
        errno = EINVAL;
        return -1;
    }
    return ob_symmetric_cryptor_crypt(dek->lanes[lane].decryptor, buffer, length, iv, iv_length);
}

ssize_t ob_dek_encrypt(ob_dek *dek, uint8_t *buffer, size_t length, const uint8_t *iv,
                       size_t iv_length)
{
    return ob_dek_encrypt_lane(dek, 0, buffer, length, iv, iv_length);
}

ssize_t ob_dek_decrypt(ob_dek *dek, uint8_t *buffer, size_t length, const uint8_t *iv,
                       size_t iv_length)
{
    return ob_dek_decrypt_lane(dek, 0, buffer, length, iv, iv_length);
}

int ob_dek_get_mode(const ob_dek *dek)
{
    return dek != NULL ? dek->mode : 0;
}

unsigned ob_dek_get_lanes(const ob_dek *dek)
{
    return dek != NULL ? dek->lane_count : 0;
}

void ob_dek_destroy(ob_dek *dek)
{
    if (dek == NULL)
        return;
    for (unsigned i = 0; i < dek->lane_count; i++) {
        ob_symmetric_cryptor_destroy(dek->lanes[i].encryptor);
        ob_symmetric_cryptor_destroy(dek->lanes[i].decryptor);
    }
    free(dek);
}

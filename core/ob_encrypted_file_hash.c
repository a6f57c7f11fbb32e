/*
 * Integrity hash of header variant 5: HMAC-SHA-256 over the stored data area in file order,
 * followed by the whole 4096-byte header in its final state with the 32 MAC bytes taken as
 * zero. The 32-byte HMAC key is random per file and kept in the header encrypted with the DEK
 * (one cipher operation over the 32 bytes under an all-zero IV or tweak).
 *
 * The writer hashes the data as it is stored and writes the integrity area on the first flush;
 * the reader hashes what it reads and compares when a read reaches the end. Both need the data
 * in order from offset 0: bytes already hashed are skipped, a gap fails.
 *
 * With several threads, the update of one step runs on a worker while the caller goes on with
 * the next steps; the pool feeds the updates in the order handed over, and they are all waited
 * for before the HMAC is used on this thread, so the bytes still go in in file order.
 */
#include "ob_encrypted_file.h"

#include <errno.h>
#include <string.h>

#include "ob_logger.h"
#include "ob_utils.h"

OB_LOG_CATEGORY("EncryptedFileHash")

#define HASH_KEY_SIZE 32
#define HASH_MAC_SIZE 32

static const uint8_t zero_iv[16];

static int fail_init(ob_encrypted_file *file, const char *message)
{
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "%s", message);
    ob_hmac_destroy(file->hmac);
    file->hmac = NULL;
    errno = EIO;
    return -1;
}

int ob_encrypted_file_hash_init(ob_encrypted_file *file, int mode)
{
    file->hash_mode = mode;
    file->hashed_length = 0;
    if (ob_encrypted_file_header_get_variant(file->header) != OB_HEADER_VARIANT_HASHED) {
        file->hash_mode = OB_HASH_NONE;
        return 0;
    }
    if (mode == OB_HASH_NONE)
        return 0;
    file->hmac = ob_hmac_create(OB_HMAC_SHA256);
    if (file->hmac == NULL)
        return fail_init(file, "could not create integrity hash algorithm for read");

    uint8_t *h = file->header->bytes;
    uint8_t key[HASH_KEY_SIZE];
    const char *failure = NULL;
    if (mode == OB_HASH_VERIFY) {
        memcpy(key, h + OB_HEADER_OFFSET_HASH_KEY, HASH_KEY_SIZE);
        if (ob_dek_decrypt(file->dek, key, HASH_KEY_SIZE, zero_iv, sizeof zero_iv) != HASH_KEY_SIZE)
            failure = "could not decrypt hash key";
    } else {
        memcpy(h + OB_HEADER_OFFSET_HASH_AREA, "HASH", 4);
        if (ob_random_generator_generate_bytes(key, HASH_KEY_SIZE) != 0) {
            failure = "could not create random hash key";
        } else {
            memcpy(h + OB_HEADER_OFFSET_HASH_KEY, key, HASH_KEY_SIZE);
            if (ob_dek_encrypt(file->dek, h + OB_HEADER_OFFSET_HASH_KEY, HASH_KEY_SIZE, zero_iv,
                               sizeof zero_iv)
                != HASH_KEY_SIZE)
                failure = "could not encrypt hash key";
        }
    }
    if (failure == NULL && ob_hmac_set_key(file->hmac, key, HASH_KEY_SIZE) != 0)
        failure = "could not set integrity hash key for read";
    ob_wipe(key, sizeof key, 0, sizeof key);
    if (failure != NULL)
        return fail_init(file, failure);
    return 0;
}

static int update_failed(void)
{
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not update integrity hash");
    errno = EIO;
    return -1;
}

int ob_encrypted_file_hash_wait(ob_encrypted_file *file)
{
    if (file->hashing == NULL)
        return 0;
    file->hashing = NULL;
    if (ob_sector_pool_hash_wait(file->pool) != 0)
        return update_failed();
    return 0;
}

/* 1 when the bytes add to the hash, 0 when there is nothing to do, -1 for a gap. */
static int update_needed(ob_encrypted_file *file, size_t length, int64_t offset, int mode)
{
    if (mode != file->hash_mode || length == 0)
        return 0;
    if (offset + (int64_t)length <= file->hashed_length)
        return 0;
    if (file->hashed_length < offset)
        return update_failed();
    return 1;
}

int ob_encrypted_file_hash_check(ob_encrypted_file *file, size_t length, int64_t offset, int mode)
{
    return update_needed(file, length, offset, mode) < 0 ? -1 : 0;
}

int ob_encrypted_file_hash_update(ob_encrypted_file *file, const uint8_t *bytes, size_t length,
                                  int64_t offset, int mode)
{
    int needed = update_needed(file, length, offset, mode);
    if (needed <= 0)
        return needed;
    if (ob_encrypted_file_hash_wait(file) != 0)
        return -1;
    size_t skip = (size_t)(file->hashed_length - offset);
    if (ob_hmac_update(file->hmac, bytes + skip, length - skip) != 0)
        return update_failed();
    file->hashed_length = offset + (int64_t)length;
    return 0;
}

int ob_encrypted_file_hash_update_async(ob_encrypted_file *file, const uint8_t *bytes,
                                        size_t length, int64_t offset, int mode)
{
    int needed = update_needed(file, length, offset, mode);
    if (needed <= 0)
        return needed;
    /* Behind the updates still pending: the pool feeds them in the order handed over. */
    size_t skip = (size_t)(file->hashed_length - offset);
    ob_sector_pool_hash_start(file->pool, file->hmac, bytes + skip, length - skip);
    file->hashing = bytes;
    file->hashed_length = offset + (int64_t)length;
    return 0;
}

int ob_encrypted_file_hash_verify(ob_encrypted_file *file)
{
    if (file->hash_mode != OB_HASH_VERIFY)
        return 0;
    if (ob_encrypted_file_hash_wait(file) != 0)
        return -1;
    uint8_t *mac_field = file->header->bytes + OB_HEADER_OFFSET_HASH_MAC;
    uint8_t stored[HASH_MAC_SIZE];
    memcpy(stored, mac_field, HASH_MAC_SIZE);
    memset(mac_field, 0, HASH_MAC_SIZE);
    int updated = ob_hmac_update(file->hmac, file->header->bytes, OB_HEADER_SIZE);
    memcpy(mac_field, stored, HASH_MAC_SIZE);
    if (updated != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not update hash with header");
        errno = EIO;
        return -1;
    }
    uint8_t computed[HASH_MAC_SIZE];
    if (ob_hmac_final(file->hmac, computed) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not compute integrity hash");
        errno = EIO;
        return -1;
    }
    if (ob_constant_time_compare(computed, stored, HASH_MAC_SIZE) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_INFO, "integrity hash is corrupt");
        errno = EILSEQ;
        return -1;
    }
    file->hash_mode = OB_HASH_NONE;
    return 0;
}

int ob_encrypted_file_hash_finalize(ob_encrypted_file *file, ob_file_handle *plain)
{
    if (file->hash_mode != OB_HASH_COMPUTE)
        return 0;
    if (ob_encrypted_file_hash_wait(file) != 0)
        return -1;
    uint8_t *h = file->header->bytes;
    memset(h + OB_HEADER_OFFSET_HASH_MAC, 0, HASH_MAC_SIZE);
    if (ob_hmac_update(file->hmac, h, OB_HEADER_SIZE) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not update hash with header");
        errno = EIO;
        return -1;
    }
    if (ob_hmac_final(file->hmac, h + OB_HEADER_OFFSET_HASH_MAC) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not compute integrity hash");
        errno = EIO;
        return -1;
    }
    ssize_t written = ob_file_handle_write(plain, h + OB_HEADER_OFFSET_HASH_AREA,
                                           OB_HEADER_HASH_AREA_SIZE, OB_HEADER_OFFSET_HASH_AREA);
    if (written != OB_HEADER_HASH_AREA_SIZE) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not write integrity hash");
        if (written >= 0)
            errno = EIO;
        return -1;
    }
    file->hash_mode = OB_HASH_NONE;
    return 0;
}

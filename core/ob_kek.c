/*
 * The generic part of a KEK: creation checks, reference counting, the checksum cache, and the
 * functions that forward to the implementation's table.
 */
#include "ob_kek.h"

#include <errno.h>
#include <stdatomic.h>
#include <string.h>

#include "ob_errno_private.h"
#include "ob_logger.h"

/* Holds the generic state of a key-encryption key and forwards the rest to the implementation's
   operations table. ob_kek_initialize validates the id, maps the algorithm code's low byte to a
   cipher and required key length, copies any extension, and starts the lock and a reference count
   of one. Wrap, unwrap, generate, name and size calls go straight to the table, and the release
   that drops the count to zero calls its destroy. Checksums are computed at most once per matching
   slot under the lock and reused afterwards. */
OB_LOG_CATEGORY("KeyEncryptionKey")

/* Algorithm codes by their low byte: the cipher and the key length they imply. */
static const struct {
    uint8_t low_byte;
    int cipher;
    size_t key_length;
} kek_algorithms[] = {
    { 0x02, OB_CIPHER_DES, 8 },
    { 0x03, OB_CIPHER_IDEA, 16 },
    { 0x09, OB_CIPHER_DES_EDE, 16 },
    { 0x0A, OB_CIPHER_DES_EDE, 24 },
    { 0x0E, OB_CIPHER_AES, 16 },
    { 0x0F, OB_CIPHER_AES, 32 },
    { 0x18, OB_CIPHER_AES, 24 },
};

int ob_kek_initialize(ob_kek *kek, const uint8_t *id, size_t id_length, uint16_t code,
                      const ob_kek_extension *extension, size_t key_length)
{
    /* An id may be NULL only when its length is zero; failures return 1, not -1, with errno set. */
    if (kek == NULL || (id == NULL && id_length > 0)) {
        errno = EINVAL;
        return 1;
    }
    if (id_length > OB_KEK_MAX_ID_LENGTH) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not create KEK: guid too long (%zu)", id_length);
        errno = EINVAL;
        return 1;
    }
    /* Linear search on the low byte alone; e.g. code 0x010E stops at row 0x0E, giving
       OB_CIPHER_AES and a required key_length of 16. */
    size_t algorithm = 0;
    size_t count = sizeof kek_algorithms / sizeof kek_algorithms[0];
    while (algorithm < count && kek_algorithms[algorithm].low_byte != (code & 0xFF))
        algorithm++;
    if (algorithm == count) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not create KEK: unknown cipher (%u)",
               (unsigned)code);
        errno = EINVAL;
        return 1;
    }
    if (key_length != kek_algorithms[algorithm].key_length) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not create KEK: incompatible key size (%zu)",
               key_length);
        errno = EINVAL;
        return 1;
    }
    ob_kek_extension *copy = NULL;
    if (extension != NULL) {
        errno = 0;
        copy = ob_kek_extension_copy(extension);
        if (copy == NULL) {
            ob_errno_fallback(ENOMEM);
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not create KEK: Cannot allocate KEK extension");
            return 1;
        }
    }
    /* pthread_mutex_init returns its error number instead of setting errno, so it is copied over;
       the extension copy is freed because nothing is kept on failure. */
    int locked = pthread_mutex_init(&kek->lock, NULL);
    if (locked != 0) {
        ob_kek_extension_free(copy);
        errno = locked;
        return 1;
    }
    /* Fields are written only after every check has passed, so a failed call leaves no allocation
       held by kek. */
    kek->extension = copy;
    if (id_length > 0)
        memcpy(kek->id, id, id_length);
    kek->id_length = id_length;
    atomic_init(&kek->refcount, 1);
    kek->code = code;
    kek->cipher = kek_algorithms[algorithm].cipher;
    return 0;
}

void ob_kek_addref(ob_kek *kek)
{
    /* A relaxed increment is enough because the caller already holds a reference that keeps the
       object alive. */
    atomic_fetch_add_explicit(&kek->refcount, 1, memory_order_relaxed);
}

void ob_kek_release(ob_kek *kek)
{
    if (kek == NULL)
        return;
    /* acq_rel makes writes by earlier holders visible to the thread whose decrement goes from 1 to
       0 and destroys the object. */
    if (atomic_fetch_sub_explicit(&kek->refcount, 1, memory_order_acq_rel) == 1)
        kek->ops->destroy(kek);
}

ob_dek *ob_kek_unwrap_dek(ob_kek *kek, int mode, ob_const_buffer wrapped, ob_buffer *plain)
{
    return kek->ops->unwrap_dek(kek, mode, wrapped, plain);
}

int ob_kek_wrap_dek(ob_kek *kek, int mode, ob_const_buffer dek, ob_wrapped_dek *out)
{
    return kek->ops->wrap_dek(kek, mode, dek, out);
}

int ob_kek_generate_dek(ob_kek *kek, int mode, ob_wrapped_dek *out)
{
    return kek->ops->generate_dek(kek, mode, out);
}

int ob_kek_copy_name(ob_kek *kek, ob_buffer *out)
{
    return kek->ops->copy_name(kek, out);
}

size_t ob_kek_key_size(ob_kek *kek)
{
    return kek->ops->key_size(kek);
}

void ob_kek_get_id(const ob_kek *kek, ob_const_buffer *out)
{
    /* out points into the kek itself and stays valid only while the kek lives. */
    out->data = kek->id;
    out->size = kek->id_length;
}

int ob_kek_get_cipher(const ob_kek *kek)
{
    return kek->cipher;
}

const ob_kek_extension *ob_kek_get_extension(const ob_kek *kek)
{
    return kek->extension;
}

int ob_kek_has_argon2_extension(const ob_kek *kek)
{
    return kek->extension != NULL && kek->extension->type == OB_KEK_EXTENSION_ARGON2;
}

int ob_kek_get_checksum(ob_kek *kek, int mode, ob_const_buffer *out)
{
    int result = 1;
    pthread_mutex_lock(&kek->lock);
    ob_kek_checksum_slot *slot = NULL;
    /* The slot must match both the kek's cipher and the requested mode; no match means EINVAL. */
    for (size_t i = 0; i < OB_KEK_CHECKSUM_SLOTS; i++) {
        if (kek->checksums[i].cipher == kek->cipher && kek->checksums[i].mode == mode) {
            slot = &kek->checksums[i];
            break;
        }
    }
    if (slot == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "unsupported algorithm or mode (%d -- %d)", kek->cipher,
               mode);
        errno = EINVAL;
    } else if (slot->valid) {
        result = 0;
    } else {
        uint8_t checksum[OB_KEK_CHECKSUM_LENGTH];
        errno = 0;
        /* The checksum goes into a local buffer and is copied only on success, so a failure leaves
           the slot invalid and the next call tries again. */
        if (kek->ops->calculate_checksum(kek, mode, checksum, sizeof checksum) != 0) {
            ob_errno_fallback(EIO);
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "calculate_checksum failed");
        } else {
            memcpy(slot->checksum, checksum, sizeof checksum);
            slot->valid = 1;
            result = 0;
        }
    }
    if (result == 0) {
        /* out refers to the cached slot, not a copy. */
        out->data = slot->checksum;
        out->size = OB_KEK_CHECKSUM_LENGTH;
    }
    pthread_mutex_unlock(&kek->lock);
    return result;
}

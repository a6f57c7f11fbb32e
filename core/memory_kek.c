/*
 * The in-memory KEK: holds its name and key bytes itself, wraps and unwraps DEKs with
 * RFC 3394 under its key, and computes checksums by encrypting one fixed block with it.
 */
#include "ob_memory_kek.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ob_errno_private.h"
#include "ob_logger.h"
#include "ob_providers.h"
#include "ob_utils.h"

OB_LOG_CATEGORY("MemoryKEK")

#define CHECKSUM_BLOCK_SIZE 16

static ob_memory_kek *memory_kek_of(ob_kek *kek)
{
    /* The cast needs base to be the first member of ob_memory_kek, since memory_kek_create hands
       out &self->base. */
    return (ob_memory_kek *)kek;
}

/* A NULL KEK is ignored. The whole struct, key and name included, is wiped before free, so the key
   bytes are not left in freed memory. */
static void memory_kek_destroy(ob_kek *kek)
{
    if (kek == NULL)
        return;
    ob_memory_kek *self = memory_kek_of(kek);
    pthread_mutex_destroy(&self->base.lock);
    pthread_mutex_destroy(&self->link_lock);
    ob_kek_extension_free(self->base.extension);
    ob_wipe(self, sizeof *self, 0, sizeof *self);
    free(self);
}

/* Unwraps into a buffer as long as the wrapped input, and builds the DEK from the first
   ob_key_wrapper_unwrapped_size bytes of it. Under RFC 3394, 40 wrapped bytes give 32. When plain
   is given, it receives that buffer. */
static ob_dek *memory_kek_unwrap_dek(ob_kek *kek, int mode, ob_const_buffer wrapped,
                                     ob_buffer *plain)
{
    ob_memory_kek *self = memory_kek_of(kek);
    /* plain is cleared first, so every early return leaves it empty. */
    if (plain != NULL) {
        plain->data = NULL;
        plain->size = 0;
    }
    if (wrapped.data == NULL || wrapped.size == 0) {
        errno = EINVAL;
        return NULL;
    }
    uint8_t *buffer = malloc(wrapped.size);
    if (buffer == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    errno = 0;
    if (ob_key_wrapper_unwrap(self->key, self->key_length, wrapped.data, wrapped.size, buffer) != 0) {
        ob_errno_fallback(EIO);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_key_wrapper_unwrap failed");
        ob_wipe(buffer, wrapped.size, 0, wrapped.size);
        free(buffer);
        return NULL;
    }
    size_t length = ob_key_wrapper_unwrapped_size(wrapped.size);
    errno = 0;
    ob_dek *dek = ob_dek_create(kek->cipher, mode, buffer, length);
    int saved_errno = errno;
    /* plain receives the buffer even when ob_dek_create failed, so a caller that passes plain must
       wipe and free plain->data whatever the result. */
    if (plain != NULL) {
        plain->data = buffer;
        plain->size = length;
    } else {
        ob_wipe(buffer, wrapped.size, 0, wrapped.size);
        free(buffer);
    }
    /* A failed ob_dek_create leaves its own errno, or EIO when it set none. saved_errno carries
       that value past the wipe and free above. */
    if (dek == NULL)
        errno = saved_errno != 0 ? saved_errno : EIO;
    return dek;
}

/* Returns 0 on success and 1 on failure. On failure out->wrapped is NULL with length 0, so there
   is nothing to free. On success out carries the wrapped bytes and a DEK object made from the
   plain key. */
static int memory_kek_wrap_dek(ob_kek *kek, int mode, ob_const_buffer dek, ob_wrapped_dek *out)
{
    ob_memory_kek *self = memory_kek_of(kek);
    memset(out, 0, sizeof *out);
    if (dek.data == NULL || dek.size == 0) {
        errno = EINVAL;
        return 1;
    }
    out->cipher = kek->cipher;
    out->plain_length = dek.size;
    /* RFC 3394 adds 8 bytes. A 64-byte XTS DEK wraps to 72 bytes. */
    out->wrapped_length = ob_key_wrapper_wrapped_size(dek.size);
    out->wrapped = malloc(out->wrapped_length);
    if (out->wrapped == NULL) {
        out->wrapped_length = 0;
        errno = ENOMEM;
        return 1;
    }
    errno = 0;
    if (ob_key_wrapper_wrap(self->key, self->key_length, dek.data, dek.size, out->wrapped) != 0) {
        ob_errno_fallback(EIO);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_key_wrapper_wrap failed");
        free(out->wrapped);
        out->wrapped = NULL;
        out->wrapped_length = 0;
        return 1;
    }
    errno = 0;
    out->dek = ob_dek_create(kek->cipher, mode, dek.data, dek.size);
    if (out->dek == NULL) {
        ob_errno_fallback(EIO);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_dek_create failed");
        free(out->wrapped);
        out->wrapped = NULL;
        out->wrapped_length = 0;
        return 1;
    }
    return 0;
}

/* A new random DEK: as long as the KEK's key for CBC, twice as long for XTS (two halves). */
static int memory_kek_generate_dek(ob_kek *kek, int mode, ob_wrapped_dek *out)
{
    ob_memory_kek *self = memory_kek_of(kek);
    memset(out, 0, sizeof *out);
    size_t length = mode == OB_MODE_XTS ? 2 * self->key_length : self->key_length;
    uint8_t *dek = malloc(length);
    if (dek == NULL) {
        errno = ENOMEM;
        return 1;
    }
    int result;
    errno = 0;
    if (ob_random_generator_generate_bytes(dek, length) != 0) {
        ob_errno_fallback(EIO);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_random_generator_generate_bytes failed");
        result = 1;
    } else {
        result = memory_kek_wrap_dek(kek, mode, (ob_const_buffer){ dek, length }, out);
    }
    /* The plain DEK is wiped and freed whether wrapping succeeded or not. out keeps only the
       wrapped copy and the DEK object. */
    ob_wipe(dek, length, 0, length);
    free(dek);
    return result;
}

/* The first bytes of the KEK's encryption of one block: 16 x 0xFF for XTS files, 16 x 0x00
 * otherwise (one CBC block with a zero IV is one plain block encryption). */
static int memory_kek_calculate_checksum(ob_kek *kek, int mode, uint8_t *out, size_t out_length)
{
    ob_memory_kek *self = memory_kek_of(kek);
    uint8_t block[CHECKSUM_BLOCK_SIZE];
    uint8_t iv[CHECKSUM_BLOCK_SIZE];
    memset(block, mode == OB_MODE_XTS ? 0xFF : 0x00, sizeof block);
    memset(iv, 0, sizeof iv);
    errno = 0;
    /* The cryptor is always CBC with no padding, whatever mode asks for. mode only picks the fill
       byte of the block. */
    ob_symmetric_cryptor *cryptor = ob_symmetric_cryptor_create(
        kek->cipher, OB_MODE_CBC, OB_PADDING_NONE, OB_ENCRYPT, self->key, self->key_length);
    if (cryptor == NULL) {
        ob_errno_fallback(EIO);
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_symmetric_cryptor_create failed");
        return 1;
    }
    errno = 0;
    /* block is encrypted in place. Only its first out_length bytes, at most 16, go to out, so with
       out_length 8 the first half of the ciphertext is returned. */
    ssize_t produced = ob_symmetric_cryptor_crypt(cryptor, block, sizeof block, iv, sizeof iv);
    /* errno is saved before the cryptor is destroyed, so the destroy call cannot overwrite the
       error from the crypt step. */
    int saved_errno = errno;
    ob_symmetric_cryptor_destroy(cryptor);
    if (produced == -1) {
        errno = saved_errno != 0 ? saved_errno : EIO;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_symmetric_cryptor_crypt failed");
        ob_wipe(block, sizeof block, 0, sizeof block);
        return 1;
    }
    memcpy(out, block, out_length < sizeof block ? out_length : sizeof block);
    ob_wipe(block, sizeof block, 0, sizeof block);
    return 0;
}

/* Reads the name under the link lock, so that a rename in a storage cannot tear it. */
static int memory_kek_copy_name(ob_kek *kek, ob_buffer *out)
{
    ob_memory_kek *self = memory_kek_of(kek);
    out->data = NULL;
    out->size = 0;
    pthread_mutex_lock(&self->link_lock);
    size_t length = self->name_length;
    /* An empty name still gets a one-byte allocation. The caller then receives a non-NULL pointer
       with size 0 and frees it as usual. */
    uint8_t *copy = malloc(length > 0 ? length : 1);
    if (copy != NULL && length > 0)
        memcpy(copy, self->name, length);
    pthread_mutex_unlock(&self->link_lock);
    if (copy == NULL) {
        errno = ENOMEM;
        return 1;
    }
    out->data = copy;
    out->size = length;
    return 0;
}

static size_t memory_kek_key_size(ob_kek *kek)
{
    return memory_kek_of(kek)->key_length;
}

static const ob_kek_ops memory_kek_ops = {
    memory_kek_destroy,
    memory_kek_unwrap_dek,
    memory_kek_wrap_dek,
    memory_kek_generate_dek,
    memory_kek_calculate_checksum,
    memory_kek_copy_name,
    memory_kek_key_size,
};

/* Rejects a key or name longer than its maximum, and a NULL pointer with a nonzero length. A
   zero-length key or name is accepted and leaves that field empty. Every failure returns NULL with
   errno set. */
ob_kek *memory_kek_create(const uint8_t *id, size_t id_length, const uint8_t *name,
                          size_t name_length, uint16_t code, const ob_kek_extension *extension,
                          const uint8_t *key, size_t key_length)
{
    if (key_length > OB_KEK_MAX_KEY_LENGTH || name_length > OB_KEK_MAX_NAME_LENGTH) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid parameters (data size %zu -- name size %zu)",
               key_length, name_length);
        errno = EINVAL;
        return NULL;
    }
    if ((name == NULL && name_length > 0) || (key == NULL && key_length > 0)) {
        errno = EINVAL;
        return NULL;
    }
    ob_memory_kek *self = calloc(1, sizeof *self);
    if (self == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    errno = 0;
    /* On failure it keeps the errno from ob_kek_initialize, or EINVAL when none was set. */
    if (ob_kek_initialize(&self->base, id, id_length, code, extension, key_length) != 0) {
        int saved_errno = errno != 0 ? errno : EINVAL;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_kek_initialize failed");
        free(self);
        errno = saved_errno;
        return NULL;
    }
    /* pthread_mutex_init returns its error rather than setting errno, so that value is stored in
       errno. The base lock and extension are undone here by hand. */
    int locked = pthread_mutex_init(&self->link_lock, NULL);
    if (locked != 0) {
        pthread_mutex_destroy(&self->base.lock);
        ob_kek_extension_free(self->base.extension);
        free(self);
        errno = locked;
        return NULL;
    }
    self->base.checksums[0].cipher = OB_CIPHER_AES;
    self->base.checksums[0].mode = OB_MODE_CBC;
    self->base.checksums[1].cipher = OB_CIPHER_AES;
    self->base.checksums[1].mode = OB_MODE_XTS;
    if (name_length > 0)
        memcpy(self->name, name, name_length);
    self->name_length = name_length;
    /* A link that points to itself marks a KEK that is in no storage. unlink_kek restores the same
       state. */
    self->link.prev = &self->link;
    self->link.next = &self->link;
    if (key_length > 0)
        memcpy(self->key, key, key_length);
    self->key_length = key_length;
    self->base.ops = &memory_kek_ops;
    return &self->base;
}

/*
 * A handle built by ob_written_digest_wrap passes every call on to the file it wraps, and under
 * the record's lock also feeds each completed write into a shared, reference-counted record. Bytes
 * inside the head go into a buffer that marks each byte written. Bytes past it go into SHA-256
 * strictly in order. A gap, an out-of-order write, a failed or short write, a truncate or a second
 * wrap marks the record broken. When the handle is destroyed, settle checks the file's size
 * against what was written, hashes the head last and stores the digest and status for
 * ob_written_digest_result.
 */
#include "ob_written_digest.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "ob_providers.h"
#include "ob_types.h"

#define HEAD OB_WRITTEN_DIGEST_HEAD

struct ob_written_digest {
    ob_atomic_int refcount;
    pthread_mutex_t lock;
    ob_digest *rest;               /* SHA-256 of the bytes past the head, in order so far */
    uint8_t head[HEAD];            /* the head as last written */
    uint8_t head_written[HEAD / 8]; /* one bit for each head byte written */
    int64_t head_end;              /* one past the last head byte written */
    /* Starts at HEAD, so the first write past the head must begin exactly there. */
    int64_t next;                  /* the offset the next write past the head must begin at */
    /* Set by the first wrap; a later wrap finds it set and breaks the record. */
    int wrapped;
    int broken;                    /* the digest cannot be known any more */
    /* Set only by a settle that finished; out and st are valid only while it is set and broken is
       not. */
    int known;
    uint8_t out[OB_WRITTEN_DIGEST_SIZE];
    struct stat st;
};

typedef struct digesting_handle {
    ob_file_handle base;
    ob_file_handle *file;
    ob_written_digest *digest;
} digesting_handle;

static digesting_handle *self_of(ob_file_handle *handle)
{
    return (digesting_handle *)handle;
}

ob_written_digest *ob_written_digest_create(void)
{
    ob_written_digest *digest = calloc(1, sizeof *digest);
    if (digest == NULL)
        return NULL;
    digest->rest = ob_digest_create(OB_DIGEST_SHA256);
    /* A provider whose output size differs from OB_WRITTEN_DIGEST_SIZE is refused like a missing
       one, so out can never overflow. */
    if (digest->rest == NULL || ob_digest_size(OB_DIGEST_SHA256) != OB_WRITTEN_DIGEST_SIZE) {
        ob_digest_destroy(digest->rest);
        free(digest);
        errno = ENOSYS;
        return NULL;
    }
    if (pthread_mutex_init(&digest->lock, NULL) != 0) {
        ob_digest_destroy(digest->rest);
        free(digest);
        errno = ENOMEM;
        return NULL;
    }
    digest->next = HEAD;
    atomic_init(&digest->refcount, 1);
    return digest;
}

void ob_written_digest_addref(ob_written_digest *digest)
{
    atomic_fetch_add_explicit(&digest->refcount, 1, memory_order_relaxed);
}

void ob_written_digest_release(ob_written_digest *digest)
{
    if (digest == NULL)
        return;
    /* Only the call that drops the count from 1 to 0 frees; acq_rel makes every other holder's
       last writes visible before destruction. */
    if (atomic_fetch_sub_explicit(&digest->refcount, 1, memory_order_acq_rel) != 1)
        return;
    ob_digest_destroy(digest->rest);
    pthread_mutex_destroy(&digest->lock);
    free(digest);
}

/* Takes in the count bytes written at offset; the lock is held. */
static void take_written(ob_written_digest *digest, const uint8_t *bytes, size_t count, int64_t offset)
{
    /* Example: 100 bytes at 4050 copy 46 bytes to head[4050..4095] and mark them, then 54 bytes at
       4096 match next (4096), are hashed, and next becomes 4150. A later rewrite of head bytes
       just overwrites them, so the last write counts. */
    int64_t end = offset + (int64_t)count;
    if (offset < HEAD) {
        int64_t head_stop = end < HEAD ? end : HEAD;
        memcpy(digest->head + offset, bytes, (size_t)(head_stop - offset));
        for (int64_t i = offset; i < head_stop; i++)
            digest->head_written[i / 8] |= (uint8_t)(1u << (i % 8));
        if (head_stop > digest->head_end)
            digest->head_end = head_stop;
        bytes += head_stop - offset;
        offset = head_stop;
    }
    if (offset >= end)
        return;
    /* Past the head every byte is digested once, as it comes: another order is no longer the
     * order of the file. */
    if (offset != digest->next || ob_digest_update(digest->rest, bytes, (size_t)(end - offset)) != 0) {
        digest->broken = 1;
        return;
    }
    digest->next = end;
}

/* Settles the digest of the file as the closing handle leaves it; the lock is held. */
static void settle(ob_written_digest *digest, ob_file_handle *file)
{
    if (digest->broken || ob_file_handle_fgetattr(file, &digest->st) != 0)
        return;
    int64_t size = (int64_t)digest->st.st_size;
    int64_t head_size = size < HEAD ? size : HEAD;
    /* The file must end where the writes ended: at next once anything past the head was written,
       else at head_end. A 1000-byte file keeps next at 4096 and needs head_end 1000. A 5000-byte
       file whose writes stopped at 4096 fails. */
    if (size != (digest->next > HEAD ? digest->next : digest->head_end) || digest->head_end != head_size)
        return;
    for (int64_t i = 0; i < head_size; i++) {
        if ((digest->head_written[i / 8] & (1u << (i % 8))) == 0)
            return;
    }
    /* The head is hashed after the rest, giving the order the record promises. A provider failure
       here leaves known at 0 without setting broken. */
    if (ob_digest_update(digest->rest, digest->head, (size_t)head_size) != 0
        || ob_digest_final(digest->rest, digest->out) != 0)
        return;
    digest->known = 1;
}

static void digesting_destroy(ob_file_handle *handle)
{
    digesting_handle *self = self_of(handle);
    /* Settled before the wrapped file is released, so fgetattr still reaches it. */
    pthread_mutex_lock(&self->digest->lock);
    settle(self->digest, self->file);
    pthread_mutex_unlock(&self->digest->lock);
    ob_file_handle_release(self->file);
    ob_written_digest_release(self->digest);
    free(self);
}

static void digesting_break(ob_written_digest *digest)
{
    pthread_mutex_lock(&digest->lock);
    digest->broken = 1;
    pthread_mutex_unlock(&digest->lock);
}

/* The wrapper is a file handle only, not a factory: operations on names are refused. */
static ob_file_handle *digesting_open(ob_file_handle *factory, const char *path, int flags, mode_t mode)
{
    (void)factory, (void)path, (void)flags, (void)mode;
    errno = ENOTSUP;
    return NULL;
}

static int digesting_rename(ob_file_handle *factory, const char *from, const char *to)
{
    (void)factory, (void)from, (void)to;
    errno = ENOTSUP;
    return -1;
}

static int digesting_unlink(ob_file_handle *factory, const char *path)
{
    (void)factory, (void)path;
    errno = ENOTSUP;
    return -1;
}

static ssize_t digesting_read(ob_file_handle *handle, void *buffer, size_t length, off_t offset)
{
    return ob_file_handle_read(self_of(handle)->file, buffer, length, offset);
}

static ssize_t digesting_write(ob_file_handle *handle, const void *buffer, size_t length, off_t offset)
{
    digesting_handle *self = self_of(handle);
    ssize_t written = ob_file_handle_write(self->file, buffer, length, offset);
    /* Kept so the caller sees the write's own errno, not one left by the digest work under the
       lock. */
    int error = errno;
    pthread_mutex_lock(&self->digest->lock);
    /* The record takes only a write that stored every byte asked for. Anything less leaves bytes
       it cannot account for. */
    if (written < 0 || (size_t)written != length || offset < 0)
        self->digest->broken = 1;
    else
        take_written(self->digest, buffer, (size_t)written, (int64_t)offset);
    pthread_mutex_unlock(&self->digest->lock);
    errno = error;
    return written;
}

static int digesting_truncate(ob_file_handle *handle, off_t length)
{
    /* Any truncate breaks the record, even one that leaves the size as it is. It is broken before
       the call is passed on. */
    digesting_break(self_of(handle)->digest);
    return ob_file_handle_truncate(self_of(handle)->file, length);
}

static int digesting_flush(ob_file_handle *handle)
{
    return ob_file_handle_flush(self_of(handle)->file);
}

static int digesting_fsync(ob_file_handle *handle)
{
    return ob_file_handle_fsync(self_of(handle)->file);
}

static int digesting_fgetattr(ob_file_handle *handle, struct stat *out)
{
    return ob_file_handle_fgetattr(self_of(handle)->file, out);
}

static int digesting_is_read_only(ob_file_handle *handle)
{
    return ob_file_handle_is_read_only(self_of(handle)->file);
}

static int digesting_fchmod(ob_file_handle *handle, mode_t mode)
{
    return ob_file_handle_fchmod(self_of(handle)->file, mode);
}

static int digesting_fchown(ob_file_handle *handle, uid_t owner, gid_t group)
{
    return ob_file_handle_fchown(self_of(handle)->file, owner, group);
}

static int digesting_prepare_access(ob_file_handle *handle, ob_file_handle *from, int group_kept,
                                    mode_t creation_mask, mode_t *mode)
{
    return ob_file_handle_prepare_access(self_of(handle)->file, from, group_kept, creation_mask, mode);
}

/* Positional: the entries must follow the field order of ob_file_handle_ops. */
static const ob_file_handle_ops digesting_handle_ops = {
    digesting_destroy,
    digesting_open,
    NULL, /* dup */
    digesting_rename,
    digesting_unlink,
    digesting_read,
    digesting_write,
    digesting_truncate,
    digesting_flush,
    digesting_fsync,
    digesting_fgetattr,
    NULL, /* getattr */
    digesting_is_read_only,
    NULL, /* rename_noreplace */
    NULL, /* readlink */
    digesting_fchmod,
    digesting_fchown,
    digesting_prepare_access,
    NULL, /* exchange */
};

ob_file_handle *ob_written_digest_wrap(ob_written_digest *digest, ob_file_handle *file)
{
    /* The file is released on every failure, because the wrap takes over the caller's reference in
       all cases. */
    if (digest == NULL || file == NULL) {
        ob_file_handle_release(file);
        errno = EINVAL;
        return NULL;
    }
    digesting_handle *self = calloc(1, sizeof *self);
    if (self == NULL) {
        ob_file_handle_release(file);
        errno = ENOMEM;
        return NULL;
    }
    pthread_mutex_lock(&digest->lock);
    if (digest->wrapped)
        digest->broken = 1;
    digest->wrapped = 1;
    pthread_mutex_unlock(&digest->lock);
    self->base.ops = &digesting_handle_ops;
    ob_file_handle_init(&self->base);
    self->file = file;
    /* The handle's own reference, dropped in digesting_destroy after settling. */
    ob_written_digest_addref(digest);
    self->digest = digest;
    return &self->base;
}

int ob_written_digest_result(ob_written_digest *digest, uint8_t *out, struct stat *st)
{
    /* A missing record counts as an unknown digest. */
    if (digest == NULL)
        return 0;
    pthread_mutex_lock(&digest->lock);
    /* broken is checked again because a wrap after the close still sets it, turning a settled
       digest unknown. */
    int known = digest->known && !digest->broken;
    if (known) {
        memcpy(out, digest->out, OB_WRITTEN_DIGEST_SIZE);
        if (st != NULL)
            *st = digest->st;
    }
    pthread_mutex_unlock(&digest->lock);
    return known;
}

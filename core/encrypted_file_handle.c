/*
 * The encrypted handle: an ob_file_handle that presents the plain content of an encrypted
 * file, so the manager copies through the same interface for plain and encrypted files. It
 * holds one reference to the ob_encrypted_file and one to the stored file's plain handle.
 */
#include <errno.h>
#include <stdlib.h>

#include "ob_encrypted_file.h"

/* The struct starts with base, so a pointer to the handle and a pointer to its base are the same
   address, which self_of relies on. file and plain are the two references the handle holds, and
   encrypted_destroy releases both. */
typedef struct encrypted_file_handle {
    ob_file_handle base;
    ob_encrypted_file *file;
    ob_file_handle *plain;
} encrypted_file_handle;

static encrypted_file_handle *self_of(ob_file_handle *handle)
{
    return (encrypted_file_handle *)handle;
}

static void encrypted_destroy(ob_file_handle *handle)
{
    encrypted_file_handle *self = self_of(handle);
    /* Only a writable stored handle is flushed through the encrypted file before its reference
       goes. A failing flush is ignored because destroy returns nothing. */
    if (ob_file_handle_is_read_only(self->plain) == 0)
        (void)ob_encrypted_file_flush(self->file, self->plain);
    /* The struct is freed last because the two release calls take self->plain and self->file from
       it. */
    ob_file_handle_release(self->plain);
    ob_encrypted_file_release(self->file);
    free(self);
}

/* The handle cannot act as a factory. Opening, renaming and unlinking through it fail with
   ENOTSUP, and the dup, getattr, rename_noreplace, readlink and exchange slots of the table are
   left NULL. */
static ob_file_handle *encrypted_open(ob_file_handle *factory, const char *path, int flags, mode_t mode)
{
    (void)factory, (void)path, (void)flags, (void)mode;
    errno = ENOTSUP;
    return NULL;
}

static int encrypted_rename(ob_file_handle *factory, const char *from, const char *to)
{
    (void)factory, (void)from, (void)to;
    errno = ENOTSUP;
    return -1;
}

static int encrypted_unlink(ob_file_handle *factory, const char *path)
{
    (void)factory, (void)path;
    errno = ENOTSUP;
    return -1;
}

/* Read and write, like truncate, flush, fsync and fgetattr below, go through ob_encrypted_file
   with the plain handle as the stored file. The caller therefore deals only in plain offsets and
   lengths. */
static ssize_t encrypted_read(ob_file_handle *handle, void *buffer, size_t length, off_t offset)
{
    return ob_encrypted_file_read(self_of(handle)->file, self_of(handle)->plain, buffer, length, offset);
}

static ssize_t encrypted_write(ob_file_handle *handle, const void *buffer, size_t length, off_t offset)
{
    return ob_encrypted_file_write(self_of(handle)->file, self_of(handle)->plain, buffer, length, offset);
}

static int encrypted_truncate(ob_file_handle *handle, off_t length)
{
    return ob_encrypted_file_truncate(self_of(handle)->file, self_of(handle)->plain, length);
}

static int encrypted_flush(ob_file_handle *handle)
{
    return ob_encrypted_file_flush(self_of(handle)->file, self_of(handle)->plain);
}

static int encrypted_fsync(ob_file_handle *handle)
{
    return ob_encrypted_file_fsync(self_of(handle)->file, self_of(handle)->plain);
}

static int encrypted_fgetattr(ob_file_handle *handle, struct stat *out)
{
    return ob_encrypted_file_fgetattr(self_of(handle)->file, self_of(handle)->plain, out);
}

/* Read-only state, mode, owner and access preparation belong to the stored file, so these calls
   pass straight to the plain handle and never touch the encrypted file. */
static int encrypted_is_read_only(ob_file_handle *handle)
{
    return ob_file_handle_is_read_only(self_of(handle)->plain);
}

static int encrypted_fchmod(ob_file_handle *handle, mode_t mode)
{
    return ob_file_handle_fchmod(self_of(handle)->plain, mode);
}

static int encrypted_fchown(ob_file_handle *handle, uid_t owner, gid_t group)
{
    return ob_file_handle_fchown(self_of(handle)->plain, owner, group);
}

static int encrypted_prepare_access(ob_file_handle *handle, ob_file_handle *from, int group_kept,
                                    mode_t creation_mask, mode_t *mode)
{
    return ob_file_handle_prepare_access(self_of(handle)->plain, from, group_kept, creation_mask, mode);
}

/* The entries are positional, so their order must match the fields of ob_file_handle_ops. The NULL
   comments name the slots left empty. */
static const ob_file_handle_ops encrypted_file_handle_ops = {
    encrypted_destroy,
    encrypted_open,
    NULL, /* dup */
    encrypted_rename,
    encrypted_unlink,
    encrypted_read,
    encrypted_write,
    encrypted_truncate,
    encrypted_flush,
    encrypted_fsync,
    encrypted_fgetattr,
    NULL, /* getattr */
    encrypted_is_read_only,
    NULL, /* rename_noreplace */
    NULL, /* readlink */
    encrypted_fchmod,
    encrypted_fchown,
    encrypted_prepare_access,
    NULL, /* exchange */
};

/* NULL arguments give NULL with EINVAL, and a failed calloc gives NULL as well. No reference is
   added here: on success the handle takes over the caller's references to file and plain, and on
   failure the caller keeps them. */
ob_file_handle *encrypted_file_handle_create(ob_encrypted_file *file, ob_file_handle *plain)
{
    if (file == NULL || plain == NULL) {
        errno = EINVAL;
        return NULL;
    }
    encrypted_file_handle *self = calloc(1, sizeof *self);
    if (self == NULL)
        return NULL;
    self->base.ops = &encrypted_file_handle_ops;
    ob_file_handle_init(&self->base);
    self->file = file;
    self->plain = plain;
    return &self->base;
}

/*
 * The plain file handle: a thin layer over POSIX calls on one descriptor. Used as a factory it
 * holds a folder descriptor and resolves paths relative to it, after dropping one leading "/",
 * so that a factory over the root folder resolves absolute paths to the same files.
 * Every descriptor it opens is close-on-exec: the desktop program starts other programs while
 * files are open, and those must not inherit them.
 */
#include "ob_file_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>

#include "ob_logger.h"

OB_LOG_CATEGORY("PlainFileHandle")

typedef struct plain_file_handle {
    ob_file_handle base;
    int owns;
    int descriptor;
} plain_file_handle;

static int descriptor_of(ob_file_handle *handle)
{
    return ((plain_file_handle *)handle)->descriptor;
}

static const char *relative_path(const char *path)
{
    return path[0] == '/' ? path + 1 : path;
}

/* Wraps a descriptor this handle just made; closes it again when no handle can be built. */
static ob_file_handle *wrap_new_descriptor(int descriptor)
{
    ob_file_handle *handle = plain_file_handle_create(descriptor, 1);
    if (handle == NULL) {
        int saved_errno = errno;
        close(descriptor);
        errno = saved_errno != 0 ? saved_errno : ENOMEM;
    }
    return handle;
}

static void plain_destroy(ob_file_handle *handle)
{
    plain_file_handle *self = (plain_file_handle *)handle;
    /* Handles are often released on a failure path: keep that failure's errno. */
    int saved_errno = errno;
    if (self->owns)
        close(self->descriptor);
    free(self);
    errno = saved_errno;
}

static ob_file_handle *plain_open(ob_file_handle *factory, const char *path, int flags,
                                  mode_t mode)
{
    int descriptor = openat(descriptor_of(factory), relative_path(path), flags | O_CLOEXEC, mode);
    if (descriptor == -1)
        return NULL;
    return wrap_new_descriptor(descriptor);
}

static ob_file_handle *plain_dup(ob_file_handle *handle)
{
    int descriptor = fcntl(descriptor_of(handle), F_DUPFD_CLOEXEC, 0);
    if (descriptor == -1) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "dup failed: %s", strerror(errno));
        return NULL;
    }
    return wrap_new_descriptor(descriptor);
}

static int plain_rename(ob_file_handle *factory, const char *from, const char *to)
{
    int folder = descriptor_of(factory);
    if (renameat(folder, relative_path(from), folder, relative_path(to)) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "renameat failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/*
 * A rename that never replaces: renameat2 with RENAME_NOREPLACE where the file system has it,
 * else a hard link under the new name (which fails on an existing name) and the removal of the
 * old one. A file system with neither gets a check for the new name right before a plain
 * rename.
 */
static int plain_rename_noreplace(ob_file_handle *factory, const char *from, const char *to)
{
    int folder = descriptor_of(factory);
    const char *source = relative_path(from);
    const char *target = relative_path(to);
    if (renameat2(folder, source, folder, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        goto failed;
    if (linkat(folder, source, folder, target, 0) == 0) {
        if (unlinkat(folder, source, 0) != 0)
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "unlinkat failed: %s", strerror(errno));
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS)
        goto failed;
    struct stat st;
    if (fstatat(folder, target, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        goto failed;
    }
    if (errno == ENOENT && renameat(folder, source, folder, target) == 0)
        return 0;
failed:
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "rename without replacing failed: %s", strerror(errno));
    return -1;
}

static int plain_exchange(ob_file_handle *factory, const char *a, const char *b)
{
    int folder = descriptor_of(factory);
    if (renameat2(folder, relative_path(a), folder, relative_path(b), RENAME_EXCHANGE) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "exchanging names failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static ssize_t plain_readlink(ob_file_handle *factory, const char *path, char *buffer, size_t size)
{
    ssize_t length = readlinkat(descriptor_of(factory), relative_path(path), buffer, size);
    if (length == -1)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "readlinkat failed: %s", strerror(errno));
    return length;
}

static int plain_unlink(ob_file_handle *factory, const char *path)
{
    if (unlinkat(descriptor_of(factory), relative_path(path), 0) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "unlinkat failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static ssize_t plain_read(ob_file_handle *handle, void *buffer, size_t length, off_t offset)
{
    ssize_t result = pread(descriptor_of(handle), buffer, length, offset);
    if (result == -1)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "pread failed: %s", strerror(errno));
    return result;
}

/* Writes the whole length: a write the file system cuts short (a disk that fills up) is
 * continued, so that the failure comes back with its own errno (ENOSPC, EDQUOT, EFBIG) instead
 * of as a short count. */
static ssize_t plain_write(ob_file_handle *handle, const void *buffer, size_t length,
                           off_t offset)
{
    size_t total = 0;
    while (total < length) {
        ssize_t result = pwrite(descriptor_of(handle), (const char *)buffer + total, length - total,
                                offset + (off_t)total);
        if (result == -1 && errno == EINTR)
            continue;
        if (result == -1) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "pwrite failed: %s", strerror(errno));
            return -1;
        }
        if (result == 0)
            break;
        total += (size_t)result;
    }
    return (ssize_t)total;
}

static int plain_truncate(ob_file_handle *handle, off_t length)
{
    if (ftruncate(descriptor_of(handle), length) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ftruncate failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* Closing a duplicate runs the file system's close-time flush while the handle stays open. A
 * duplicate that cannot be made fails the flush with its own error (EMFILE, say). */
static int plain_flush(ob_file_handle *handle)
{
    int duplicate = fcntl(descriptor_of(handle), F_DUPFD_CLOEXEC, 0);
    if (duplicate == -1) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "dup failed: %s", strerror(errno));
        return -1;
    }
    if (close(duplicate) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "close failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static int plain_fsync(ob_file_handle *handle)
{
    if (fsync(descriptor_of(handle)) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "fsync failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static int plain_fgetattr(ob_file_handle *handle, struct stat *out)
{
    if (fstat(descriptor_of(handle), out) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "fstat failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* The path is used as given: an absolute path names the same file through any factory. */
static int plain_getattr(ob_file_handle *factory, const char *path, struct stat *out)
{
    if (fstatat(descriptor_of(factory), path, out, 0) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "fstatat failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static int plain_fchmod(ob_file_handle *handle, mode_t mode)
{
    if (fchmod(descriptor_of(handle), mode) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "fchmod failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static int plain_fchown(ob_file_handle *handle, uid_t owner, gid_t group)
{
    if (fchown(descriptor_of(handle), owner, group) != 0) {
        if (errno != EPERM)
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "fchown failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static const ob_file_handle_ops plain_file_handle_ops;

static int not_supported(int error)
{
    return error == ENOTSUP || error == ENOSYS;
}

/* Clears the bits (4 read, 2 write, 1 execute) of one entry. */
static int clear_bits(acl_entry_t entry, mode_t bits)
{
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0)
        return -1;
    if (((bits & 4) != 0 && acl_delete_perm(permissions, ACL_READ) != 0)
        || ((bits & 2) != 0 && acl_delete_perm(permissions, ACL_WRITE) != 0)
        || ((bits & 1) != 0 && acl_delete_perm(permissions, ACL_EXECUTE) != 0))
        return -1;
    return acl_set_permset(entry, permissions);
}

static mode_t bits_of(acl_entry_t entry)
{
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0)
        return 0;
    return (mode_t)((acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0)
                    | (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0)
                    | (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0));
}

/* The entries of the owner, of the group class (the mask, else the owning group) and of other. */
typedef struct class_entries {
    acl_entry_t owner, group_obj, mask, other;
    int has_owner, has_group_obj, has_mask, has_other;
} class_entries;

static int find_class_entries(acl_t acl, class_entries *out)
{
    memset(out, 0, sizeof *out);
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0)
            return -1;
        if (tag == ACL_USER_OBJ)
            out->owner = entry, out->has_owner = 1;
        else if (tag == ACL_GROUP_OBJ)
            out->group_obj = entry, out->has_group_obj = 1;
        else if (tag == ACL_MASK)
            out->mask = entry, out->has_mask = 1;
        else if (tag == ACL_OTHER)
            out->other = entry, out->has_other = 1;
    }
    if (!out->has_owner || !out->has_group_obj || !out->has_other) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

/* The permission bits an access list stands for: its owner, mask (else owning group) and other
 * entries. */
static mode_t bits_of_list(const class_entries *entries)
{
    return (bits_of(entries->owner) << 6) | (bits_of(entries->has_mask ? entries->mask : entries->group_obj) << 3)
           | bits_of(entries->other);
}

/*
 * The access list of source that a new file is to carry, or NULL in *out when source has none
 * beyond its permission bits (also on a file system without lists): the owning group's entry
 * emptied when the group is not kept, and the creation mask taken from the owner, group class
 * and other entries.
 */
static int carried_access_list(int source, int group_kept, mode_t creation_mask, acl_t *out)
{
    *out = NULL;
    acl_t acl = acl_get_fd(source);
    if (acl == NULL)
        return not_supported(errno) ? 0 : -1;
    mode_t mode;
    int extended = acl_equiv_mode(acl, &mode);
    class_entries entries;
    int result = -1;
    if (extended == 0) {
        result = 0;
    } else if (extended > 0 && find_class_entries(acl, &entries) == 0
               && (group_kept || clear_bits(entries.group_obj, 7) == 0)
               && clear_bits(entries.owner, (creation_mask >> 6) & 7) == 0
               && clear_bits(entries.has_mask ? entries.mask : entries.group_obj, (creation_mask >> 3) & 7) == 0
               && clear_bits(entries.other, creation_mask & 7) == 0) {
        *out = acl;
        return 0;
    }
    int error = errno;
    acl_free(acl);
    errno = error;
    return result;
}

/* Sets an access list in the form that grants its owner entry alone (mask and other empty), and
 * gives the permission bits it stands for in *mode. */
static int set_closed_access_list(int target, acl_t acl, mode_t *mode)
{
    class_entries entries;
    if (find_class_entries(acl, &entries) != 0)
        return -1;
    mode_t bits = bits_of_list(&entries);
    if (clear_bits(entries.has_mask ? entries.mask : entries.group_obj, 7) != 0 || clear_bits(entries.other, 7) != 0)
        return -1;
    if (acl_set_fd(target, acl) != 0)
        return -1;
    *mode = (*mode & ~(mode_t)0777) | bits;
    return 0;
}

/* 1 when the file has an access list beyond its permission bits, 0 when not (also on a file
 * system without lists), -1 when that cannot be read. */
static int has_extended_list(int descriptor)
{
    acl_t acl = acl_get_fd(descriptor);
    if (acl == NULL)
        return not_supported(errno) ? 0 : -1;
    mode_t mode;
    int extended = acl_equiv_mode(acl, &mode);
    int error = errno;
    acl_free(acl);
    errno = error;
    return extended < 0 ? -1 : extended > 0;
}

/* Leaves a file without an access list (also one it got from its folder's default list) and
 * with the owner's bits of mode alone. A file system that refuses to set a list (one without
 * lists: ENOTSUP, or EPERM, as FAT through FUSE says it) gets the permission bits alone, as long
 * as the file then carries no list that the bits would not show. */
static int set_owner_bits_alone(int target, mode_t mode)
{
    acl_t minimal = acl_from_mode(mode & S_IRWXU);
    if (minimal == NULL)
        return -1;
    int result = acl_set_fd(target, minimal);
    int error = errno;
    acl_free(minimal);
    if (result != 0 && (not_supported(error) || error == EPERM)) {
        if (fchmod(target, mode & S_IRWXU) != 0)
            return -1;
        int extended = has_extended_list(target);
        if (extended == 0)
            return 0;
        if (extended > 0)
            errno = error;
        return -1;
    }
    errno = error;
    return result;
}

/* Copies the attributes a user may set ("user." names) from one file to another. */
static int copy_user_attributes(int source, int target)
{
    char *names = NULL;
    char *value = NULL;
    int result = -1;
    ssize_t length = flistxattr(source, NULL, 0);
    if (length < 0) {
        result = not_supported(errno) ? 0 : -1;
        goto done;
    }
    names = malloc((size_t)length + 1);
    if (names == NULL)
        goto done;
    length = flistxattr(source, names, (size_t)length);
    if (length < 0)
        goto done; /* ERANGE: the list grew meanwhile */
    for (ssize_t at = 0; at < length; at += (ssize_t)strlen(names + at) + 1) {
        const char *name = names + at;
        if (strncmp(name, "user.", 5) != 0)
            continue;
        ssize_t size = fgetxattr(source, name, NULL, 0);
        if (size < 0)
            goto done;
        free(value);
        value = malloc(size > 0 ? (size_t)size : 1);
        if (value == NULL)
            goto done;
        size = fgetxattr(source, name, value, (size_t)size);
        if (size < 0 || fsetxattr(target, name, value, (size_t)size, 0) != 0)
            goto done;
    }
    result = 0;
done:;
    int error = errno;
    free(names);
    free(value);
    errno = error;
    return result;
}

static int plain_prepare_access(ob_file_handle *handle, ob_file_handle *from, int group_kept, mode_t creation_mask,
                                mode_t *mode)
{
    int target = descriptor_of(handle);
    acl_t acl = NULL;
    if (from != NULL) {
        if (from->ops != &plain_file_handle_ops) {
            errno = EINVAL;
            return -1;
        }
        /* The attributes first: they grant nothing, and a failure leaves the file as private as it was. */
        if (copy_user_attributes(descriptor_of(from), target) != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "the user attributes could not be carried over: %s", strerror(errno));
            return -1;
        }
        if (carried_access_list(descriptor_of(from), group_kept, creation_mask, &acl) != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "the access list could not be read: %s", strerror(errno));
            return -1;
        }
    }
    int result = acl != NULL ? set_closed_access_list(target, acl, mode) : set_owner_bits_alone(target, *mode);
    int error = errno;
    if (acl != NULL)
        acl_free(acl);
    if (result != 0)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "the access list could not be set: %s", strerror(error));
    errno = error;
    return result;
}

static int plain_is_read_only(ob_file_handle *handle)
{
    int flags = fcntl(descriptor_of(handle), F_GETFL);
    if (flags == -1)
        return 0;
    return (flags & O_ACCMODE) == O_RDONLY;
}

static const ob_file_handle_ops plain_file_handle_ops = {
    plain_destroy,  plain_open,     plain_dup,   plain_rename,    plain_unlink,
    plain_read,     plain_write,    plain_truncate, plain_flush,  plain_fsync,
    plain_fgetattr, plain_getattr,  plain_is_read_only, plain_rename_noreplace, plain_readlink,
    plain_fchmod,   plain_fchown,   plain_prepare_access, plain_exchange,
};

ob_file_handle *plain_file_handle_create(int descriptor, int owns)
{
    if (descriptor == -1) {
        errno = EBADF;
        return NULL;
    }
    plain_file_handle *self = calloc(1, sizeof *self);
    if (self == NULL)
        return NULL;
    ob_file_handle_init(&self->base);
    self->base.ops = &plain_file_handle_ops;
    self->owns = owns;
    self->descriptor = descriptor;
    return &self->base;
}

int plain_file_handle_descriptor(ob_file_handle *handle)
{
    return handle != NULL && handle->ops == &plain_file_handle_ops ? descriptor_of(handle) : -1;
}

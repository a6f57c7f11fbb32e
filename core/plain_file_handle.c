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
#include <sys/stat.h>
#include <unistd.h>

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

static ssize_t plain_write(ob_file_handle *handle, const void *buffer, size_t length,
                           off_t offset)
{
    ssize_t result = pwrite(descriptor_of(handle), buffer, length, offset);
    if (result == -1)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "pwrite failed: %s", strerror(errno));
    return result;
}

static int plain_truncate(ob_file_handle *handle, off_t length)
{
    if (ftruncate(descriptor_of(handle), length) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ftruncate failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* Closing a duplicate runs the file system's close-time flush while the handle stays open.
 * When the duplicate cannot be made, close(-1) reports EBADF. */
static int plain_flush(ob_file_handle *handle)
{
    int duplicate = fcntl(descriptor_of(handle), F_DUPFD_CLOEXEC, 0);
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
    plain_fchmod,   plain_fchown,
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

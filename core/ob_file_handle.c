#include "ob_file_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ob_logger.h"
#include "ob_utils.h"

OB_LOG_CATEGORY("FileHandle")

void ob_file_handle_init(ob_file_handle *handle)
{
    atomic_init(&handle->refcount, 1);
}

void ob_file_handle_addref(ob_file_handle *handle)
{
    atomic_fetch_add_explicit(&handle->refcount, 1, memory_order_relaxed);
}

void ob_file_handle_release(ob_file_handle *handle)
{
    if (handle == NULL)
        return;
    /* acq_rel: the thread that destroys the handle sees every write made before the other
     * holders dropped their references. */
    if (atomic_fetch_sub_explicit(&handle->refcount, 1, memory_order_acq_rel) == 1)
        handle->ops->destroy(handle);
}

/* A slot an implementation leaves empty fails cleanly instead of jumping to address 0. */
#define OB_REQUIRE_SLOT(handle, slot, failure)                                          \
    do {                                                                                \
        if ((handle)->ops->slot == NULL) {                                              \
            errno = ENOSYS;                                                             \
            return failure;                                                             \
        }                                                                               \
    } while (0)

ob_file_handle *ob_file_handle_open(ob_file_handle *factory, const char *path, int flags,
                                    mode_t mode)
{
    OB_REQUIRE_SLOT(factory, open, NULL);
    return factory->ops->open(factory, path, flags, mode);
}

ob_file_handle *ob_file_handle_dup(ob_file_handle *handle)
{
    if (handle->ops->dup == NULL)
        return NULL;
    return handle->ops->dup(handle);
}

int ob_file_handle_rename(ob_file_handle *factory, const char *from, const char *to)
{
    OB_REQUIRE_SLOT(factory, rename, -1);
    return factory->ops->rename(factory, from, to);
}

int ob_file_handle_rename_noreplace(ob_file_handle *factory, const char *from, const char *to)
{
    OB_REQUIRE_SLOT(factory, rename_noreplace, -1);
    return factory->ops->rename_noreplace(factory, from, to);
}

int ob_file_handle_exchange(ob_file_handle *factory, const char *a, const char *b)
{
    OB_REQUIRE_SLOT(factory, exchange, -1);
    return factory->ops->exchange(factory, a, b);
}

ssize_t ob_file_handle_readlink(ob_file_handle *factory, const char *path, char *buffer, size_t size)
{
    OB_REQUIRE_SLOT(factory, readlink, -1);
    return factory->ops->readlink(factory, path, buffer, size);
}

int ob_file_handle_fchmod(ob_file_handle *handle, mode_t mode)
{
    OB_REQUIRE_SLOT(handle, fchmod, -1);
    return handle->ops->fchmod(handle, mode);
}

int ob_file_handle_fchown(ob_file_handle *handle, uid_t owner, gid_t group)
{
    OB_REQUIRE_SLOT(handle, fchown, -1);
    return handle->ops->fchown(handle, owner, group);
}

int ob_file_handle_prepare_access(ob_file_handle *handle, ob_file_handle *from, int group_kept,
                                  mode_t creation_mask, mode_t *mode)
{
    OB_REQUIRE_SLOT(handle, prepare_access, -1);
    return handle->ops->prepare_access(handle, from, group_kept, creation_mask, mode);
}

int ob_file_handle_unlink(ob_file_handle *factory, const char *path)
{
    OB_REQUIRE_SLOT(factory, unlink, -1);
    return factory->ops->unlink(factory, path);
}

ssize_t ob_file_handle_read(ob_file_handle *handle, void *buffer, size_t length, off_t offset)
{
    OB_REQUIRE_SLOT(handle, read, -1);
    return handle->ops->read(handle, buffer, length, offset);
}

ssize_t ob_file_handle_write(ob_file_handle *handle, const void *buffer, size_t length,
                             off_t offset)
{
    OB_REQUIRE_SLOT(handle, write, -1);
    return handle->ops->write(handle, buffer, length, offset);
}

int ob_file_handle_truncate(ob_file_handle *handle, off_t length)
{
    OB_REQUIRE_SLOT(handle, truncate, -1);
    return handle->ops->truncate(handle, length);
}

int ob_file_handle_flush(ob_file_handle *handle)
{
    OB_REQUIRE_SLOT(handle, flush, -1);
    return handle->ops->flush(handle);
}

int ob_file_handle_fsync(ob_file_handle *handle)
{
    OB_REQUIRE_SLOT(handle, fsync, -1);
    return handle->ops->fsync(handle);
}

int ob_file_handle_fgetattr(ob_file_handle *handle, struct stat *out)
{
    OB_REQUIRE_SLOT(handle, fgetattr, -1);
    return handle->ops->fgetattr(handle, out);
}

int ob_file_handle_getattr(ob_file_handle *factory, const char *path, struct stat *out)
{
    OB_REQUIRE_SLOT(factory, getattr, -1);
    return factory->ops->getattr(factory, path, out);
}

int ob_file_handle_is_read_only(ob_file_handle *handle)
{
    if (handle->ops->is_read_only == NULL)
        return 0;
    return handle->ops->is_read_only(handle);
}

int ob_file_handle_lstat(ob_file_handle *factory, const char *path, struct stat *out)
{
    ob_file_handle *handle = ob_file_handle_open(factory, path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (handle == NULL)
        return -1;
    int result = ob_file_handle_fgetattr(handle, out);
    int error = errno;
    ob_file_handle_release(handle);
    errno = error;
    return result;
}

/* The name a link's target text stands for: itself when absolute, else beside the link. */
static char *link_destination(const char *link, const char *target)
{
    if (target[0] == '/')
        return strdup(target);
    char *folder = ob_path_folder(link);
    if (folder == NULL)
        return NULL;
    size_t size = strlen(folder) + strlen(target) + 2;
    char *next = malloc(size);
    if (next != NULL)
        snprintf(next, size, "%s/%s", folder, target);
    free(folder);
    return next;
}

/* The last link refused on this thread: its path and owner, for the caller's message. */
static _Thread_local int refused_known;
static _Thread_local uid_t refused_owner;
static _Thread_local char refused_path[PATH_MAX];

int ob_file_handle_refused_link(char *path, size_t size, uid_t *owner)
{
    if (!refused_known)
        return 0;
    if (path != NULL && size > 0)
        snprintf(path, size, "%s", refused_path);
    if (owner != NULL)
        *owner = refused_owner;
    return 1;
}

/*
 * 0 when the link at path, whose status is link_st, may be followed; else logs, keeps the link
 * for ob_file_handle_refused_link and fails with OB_ELINK_OF_OTHER_USER (or the error of reading
 * the status of the link's folder).
 */
static int check_link_owner(ob_file_handle *factory, const char *path, const struct stat *link_st)
{
    uid_t user = geteuid();
    if (link_st->st_uid == user || link_st->st_uid == 0)
        return 0;
    char *folder = ob_path_folder(path);
    if (folder == NULL) {
        errno = ENOMEM;
        return -1;
    }
    struct stat folder_st;
    ob_file_handle *handle = ob_file_handle_open(factory, folder, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    int result = handle == NULL ? -1 : ob_file_handle_fgetattr(handle, &folder_st);
    int error = errno;
    ob_file_handle_release(handle);
    free(folder);
    if (result != 0) {
        errno = error;
        return -1;
    }
    int others_may_write = (folder_st.st_uid != user && folder_st.st_uid != 0)
                           || (folder_st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!others_may_write)
        return 0;
    ob_log(OB_LOGGER(), OB_LOG_ERROR,
           "not following the symbolic link %s: it belongs to user %lu and stands in a folder others may write",
           path, (unsigned long)link_st->st_uid);
    refused_known = 1;
    refused_owner = link_st->st_uid;
    snprintf(refused_path, sizeof refused_path, "%s", path);
    errno = OB_ELINK_OF_OTHER_USER;
    return -1;
}

char *ob_file_handle_follow_links(ob_file_handle *factory, const char *path, int *hops, struct stat *st)
{
    char *current = strdup(path);
    char *target = malloc(PATH_MAX);
    int error = ENOMEM;
    for (int hop = 0; current != NULL && target != NULL; hop++) {
        /* The link is opened once: its owner and its target are read from the same link, so a
         * link swapped in between cannot pass with the owner of the one it replaced. */
        ob_file_handle *link = ob_file_handle_open(factory, current, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (link == NULL || ob_file_handle_fgetattr(link, st) != 0) {
            error = errno;
            ob_file_handle_release(link);
            if (error != ENOENT)
                break;
            memset(st, 0, sizeof *st);
            link = NULL;
        }
        if (!S_ISLNK(st->st_mode)) {
            ob_file_handle_release(link);
            free(target);
            *hops = hop;
            return current;
        }
        if (hop == OB_MAX_LINK_HOPS) {
            ob_file_handle_release(link);
            error = ELOOP;
            break;
        }
        if (check_link_owner(factory, current, st) != 0) {
            error = errno;
            ob_file_handle_release(link);
            break;
        }
        ssize_t length = ob_file_handle_readlink(link, "", target, PATH_MAX - 1);
        error = errno;
        ob_file_handle_release(link);
        if (length < 0)
            break;
        if (length == 0 || length >= PATH_MAX - 1) {
            error = ENAMETOOLONG;
            break;
        }
        target[length] = '\0';
        char *next = link_destination(current, target);
        free(current);
        current = next;
        error = ENOMEM;
    }
    free(current);
    free(target);
    errno = error;
    return NULL;
}

ob_file_handle *ob_file_handle_open_followed(ob_file_handle *factory, ob_file_handle *folder, const char *name,
                                             const char *path, int flags, mode_t mode)
{
    ob_file_handle *handle = ob_file_handle_open(folder, name, flags | O_NOFOLLOW, mode);
    if (handle != NULL || errno != ELOOP)
        return handle;
    /* name is a symbolic link: its chain is followed by hand, and its end opened in its folder. */
    int hops;
    struct stat st;
    char *end = ob_file_handle_follow_links(factory, path, &hops, &st);
    if (end == NULL)
        return NULL;
    int error = ENOENT;
    char *end_name = NULL;
    ob_file_handle *end_folder = NULL;
    if (st.st_mode != 0) {
        end_folder = ob_file_handle_open_folder(factory, end, &end_name, NULL);
        error = errno;
    }
    if (end_folder != NULL) {
        /* A link swapped in at the end meanwhile is refused here (ELOOP). */
        handle = ob_file_handle_open(end_folder, end_name, flags | O_NOFOLLOW, mode);
        error = errno;
    }
    ob_file_handle_release(end_folder);
    free(end_name);
    free(end);
    if (handle == NULL)
        errno = error;
    return handle;
}

ob_file_handle *ob_file_handle_open_folder(ob_file_handle *factory, const char *path, char **name,
                                           char **folder_path)
{
    const char *slash = strrchr(path, '/');
    const char *last = slash == NULL ? path : slash + 1;
    if (*last == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        errno = EISDIR;
        return NULL;
    }
    char *folder = ob_path_folder(path);
    char *own_name = strdup(last);
    char *resolved = NULL;
    ob_file_handle *handle = NULL;
    int error = ENOMEM;
    if (folder == NULL || own_name == NULL)
        goto done;
    int hops;
    struct stat st;
    resolved = ob_file_handle_follow_links(factory, folder, &hops, &st);
    if (resolved == NULL) {
        error = errno;
        goto done;
    }
    if (st.st_mode == 0 || !S_ISDIR(st.st_mode)) {
        error = st.st_mode == 0 ? ENOENT : ENOTDIR;
        goto done;
    }
    handle = ob_file_handle_open(factory, resolved, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (handle == NULL)
        error = errno;
done:
    if (handle != NULL) {
        *name = own_name;
        own_name = NULL;
        if (folder_path != NULL) {
            *folder_path = resolved;
            resolved = NULL;
        }
    }
    free(folder);
    free(own_name);
    free(resolved);
    if (handle == NULL)
        errno = error;
    return handle;
}

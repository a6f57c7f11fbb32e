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

/* ---- resolving a path one step at a time ---- */

/* The last link refused on this thread, by the resolution that refused it: why (0: none), its
 * path and owner, for the caller's message. Every resolution begins by forgetting it. */
static _Thread_local int refused_reason;
static _Thread_local uid_t refused_owner;
static _Thread_local char refused_path[PATH_MAX];

int ob_file_handle_refused_link(char *path, size_t size, uid_t *owner)
{
    if (refused_reason == 0)
        return 0;
    if (path != NULL && size > 0)
        snprintf(path, size, "%s", refused_path);
    if (owner != NULL)
        *owner = refused_owner;
    return refused_reason;
}

/*
 * Why the link whose status is link_st, standing in folder, is not followed: 0 when it may be,
 * OB_LINK_OF_OTHER_USER or OB_LINK_MOVABLE_BY_OTHERS; -1 with errno when the folder's status
 * cannot be read.
 *
 * Someone else may write a folder that belongs to another user than the user and root, or whose
 * group or other write bit is set (an access list that grants anyone write sets the group bits'
 * mask, so it counts too). In such a folder a link of another user's may have been planted; and
 * any link may have been moved onto its name, unless the folder is sticky and belongs to the user
 * or root, where only the link's owner can move it (as the kernel's protected_symlinks assumes).
 * A link with more than one name may have been linked there from elsewhere.
 */
static int link_refusal(ob_file_handle *folder, const struct stat *link_st)
{
    struct stat folder_st;
    if (ob_file_handle_fgetattr(folder, &folder_st) != 0)
        return -1;
    uid_t user = geteuid();
    int folder_trusted = folder_st.st_uid == user || folder_st.st_uid == 0;
    int others_may_write = !folder_trusted || (folder_st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!others_may_write)
        return 0;
    if (link_st->st_uid != user && link_st->st_uid != 0)
        return OB_LINK_OF_OTHER_USER;
    if ((folder_st.st_mode & S_ISVTX) == 0 || !folder_trusted || link_st->st_nlink > 1)
        return OB_LINK_MOVABLE_BY_OTHERS;
    return 0;
}

/* One folder walked through: its handle (opened with O_PATH) and the length of the text that
 * names it. */
typedef struct walked_folder {
    ob_file_handle *handle;
    size_t text_length;
} walked_folder;

/* The folders a resolution holds open, from where it began to where it stands, and their text. */
typedef struct walk {
    ob_file_handle *factory;
    walked_folder *folders;
    size_t count;
    size_t capacity;
    int bottom_is_root; /* ".." at the bottom stays there (the factory's folder), else goes up */
    char *text;
    size_t text_length;
    size_t text_capacity;
} walk;

static void walk_clear(walk *w)
{
    for (size_t i = 0; i < w->count; i++)
        ob_file_handle_release(w->folders[i].handle);
    w->count = 0;
    w->text_length = 0;
    if (w->text != NULL)
        w->text[0] = '\0';
}

static void walk_free(walk *w)
{
    walk_clear(w);
    free(w->folders);
    free(w->text);
}

static int text_append(walk *w, const char *name)
{
    size_t length = strlen(name);
    int slash = w->text_length > 0 && w->text[w->text_length - 1] != '/';
    size_t needed = w->text_length + (size_t)slash + length + 1;
    if (needed > w->text_capacity) {
        size_t capacity = needed * 2;
        char *grown = realloc(w->text, capacity);
        if (grown == NULL) {
            errno = ENOMEM;
            return -1;
        }
        w->text = grown;
        w->text_capacity = capacity;
    }
    if (slash)
        w->text[w->text_length++] = '/';
    memcpy(w->text + w->text_length, name, length + 1);
    w->text_length += length;
    return 0;
}

/* Holds handle (the walk takes over the reference) as the folder name below the current one. */
static int walk_push(walk *w, ob_file_handle *handle, const char *name)
{
    if (w->count == w->capacity) {
        size_t capacity = w->capacity == 0 ? 16 : w->capacity * 2;
        walked_folder *grown = realloc(w->folders, capacity * sizeof *grown);
        if (grown == NULL) {
            ob_file_handle_release(handle);
            errno = ENOMEM;
            return -1;
        }
        w->folders = grown;
        w->capacity = capacity;
    }
    if (name != NULL && text_append(w, name) != 0) {
        ob_file_handle_release(handle);
        return -1;
    }
    w->folders[w->count].handle = handle;
    w->folders[w->count].text_length = w->text_length;
    w->count++;
    return 0;
}

/* Begins (again) at the factory's own folder: text is "/" for an absolute path, else empty. */
static int walk_from_root(walk *w, int absolute)
{
    walk_clear(w);
    w->bottom_is_root = 1;
    ob_file_handle *root = ob_file_handle_open(w->factory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (root == NULL)
        return -1;
    if (walk_push(w, root, NULL) != 0)
        return -1;
    if (absolute && text_append(w, "/") != 0)
        return -1;
    w->folders[0].text_length = w->text_length;
    return 0;
}

static ob_file_handle *walk_top(const walk *w)
{
    return w->folders[w->count - 1].handle;
}

/*
 * "..": back to the folder the walk came through, so that it is the folder the path named and
 * not wherever the current one has been moved meanwhile. At the factory's folder it stays there
 * (as ".." of "/" does); at a folder the walk began in (a name beside a file), it goes to that
 * folder's parent.
 */
static int walk_up(walk *w)
{
    if (w->count > 1) {
        w->count--;
        ob_file_handle_release(w->folders[w->count].handle);
        w->text_length = w->folders[w->count - 1].text_length;
        w->text[w->text_length] = '\0';
        return 0;
    }
    if (w->bottom_is_root)
        return 0;
    ob_file_handle *parent = ob_file_handle_open(walk_top(w), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (parent == NULL)
        return -1;
    char *text = ob_path_folder(w->text);
    if (text == NULL) {
        ob_file_handle_release(parent);
        errno = ENOMEM;
        return -1;
    }
    ob_file_handle_release(w->folders[0].handle);
    w->folders[0].handle = parent;
    w->text_length = 0;
    w->text[0] = '\0';
    int result = text_append(w, text);
    free(text);
    w->folders[0].text_length = w->text_length;
    return result;
}

/* The text of name in the current folder, into buffer (for the record of a refused link). */
static void walk_text_of(const walk *w, const char *name, char *buffer, size_t size)
{
    const char *text = w->text != NULL ? w->text : "";
    int slash = w->text_length > 0 && text[w->text_length - 1] != '/';
    snprintf(buffer, size, "%s%s%s", text, slash ? "/" : "", name);
}

void ob_resolved_clear(ob_resolved *resolved)
{
    ob_file_handle_release(resolved->folder);
    free(resolved->name);
    free(resolved->folder_path);
    memset(resolved, 0, sizeof *resolved);
}

/*
 * The resolution of path, from start (a folder the caller holds, named start_text) when path is
 * relative and start is given, else from the factory's folder. See ob_file_handle_resolve.
 */
static int resolve_from(ob_file_handle *factory, ob_file_handle *start, const char *start_text, const char *path,
                        int flags, ob_resolved *out)
{
    memset(out, 0, sizeof *out);
    refused_reason = 0;
    if (path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    walk w = { 0 };
    w.factory = factory;
    char *rest = strdup(path);
    char *target = malloc(PATH_MAX);
    char *name = NULL;
    const char *pos = rest;
    int error = ENOMEM;
    if (rest == NULL || target == NULL)
        goto failed;
    if (path[0] == '/' || start == NULL) {
        if (walk_from_root(&w, path[0] == '/') != 0)
            goto failed_errno;
    } else {
        ob_file_handle_addref(start);
        if (walk_push(&w, start, NULL) != 0 || text_append(&w, start_text) != 0)
            goto failed_errno;
        w.folders[0].text_length = w.text_length;
    }
    /* The tail of rest that is still the caller's path (links put their targets before it). */
    size_t original_left = strlen(pos);
    int hops = 0;
    ob_file_handle *end_folder = NULL;
    for (;;) {
        while (*pos == '/')
            pos++;
        if (*pos == '\0')
            goto end_is_folder;
        size_t length = strcspn(pos, "/");
        int original = strlen(pos) <= original_left;
        free(name);
        name = strndup(pos, length);
        if (name == NULL)
            goto failed;
        pos += length;
        while (*pos == '/')
            pos++;
        int last = *pos == '\0';
        if (original)
            original_left = strlen(pos);
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            if (name[1] == '.' && walk_up(&w) != 0)
                goto failed_errno;
            if (last)
                goto end_is_folder;
            continue;
        }
        if (last && (flags & OB_RESOLVE_FOLLOW_LAST) == 0) {
            end_folder = walk_top(&w);
            break;
        }
        struct stat st;
        ob_file_handle *step = ob_file_handle_open(walk_top(&w), name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (step == NULL || ob_file_handle_fgetattr(step, &st) != 0) {
            error = errno;
            ob_file_handle_release(step);
            if (error != ENOENT || !last)
                goto failed;
            memset(&out->st, 0, sizeof out->st);
            end_folder = walk_top(&w);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            int folder_step = original && !last && strchr(pos, '/') == NULL;
            if ((flags & OB_RESOLVE_FOLDER_NOT_FOLLOWED) != 0 && folder_step) {
                ob_file_handle_release(step);
                error = ELOOP;
                goto failed;
            }
            if (last)
                out->hops++;
            if (++hops > OB_MAX_LINK_HOPS) {
                ob_file_handle_release(step);
                error = ELOOP;
                goto failed;
            }
            /* The link's owner and target are read from the link opened once, so a link swapped
             * in between cannot pass with the owner of the one it replaced. */
            int reason = link_refusal(walk_top(&w), &st);
            if (reason != 0) {
                error = errno;
                ob_file_handle_release(step);
                if (reason < 0)
                    goto failed;
                walk_text_of(&w, name, refused_path, sizeof refused_path);
                refused_owner = st.st_uid;
                refused_reason = reason;
                ob_log(OB_LOGGER(), OB_LOG_ERROR,
                       reason == OB_LINK_OF_OTHER_USER
                               ? "not following the symbolic link %s: it belongs to user %lu and stands in a folder others may write"
                               : "not following the symbolic link %s of user %lu: it stands in a folder where others may have moved it to its name",
                       refused_path, (unsigned long)st.st_uid);
                error = OB_ELINK_OF_OTHER_USER;
                goto failed;
            }
            ssize_t got = ob_file_handle_readlink(step, "", target, PATH_MAX - 1);
            error = errno;
            ob_file_handle_release(step);
            if (got < 0)
                goto failed;
            if (got == 0 || got >= PATH_MAX - 1) {
                error = ENAMETOOLONG;
                goto failed;
            }
            target[got] = '\0';
            if (target[0] == '/' && walk_from_root(&w, 1) != 0)
                goto failed_errno;
            size_t size = (size_t)got + 1 + strlen(pos) + 1;
            char *next = malloc(size);
            if (next == NULL)
                goto failed;
            snprintf(next, size, "%s%s%s", target, *pos != '\0' ? "/" : "", pos);
            free(rest);
            rest = next;
            pos = rest;
            continue;
        }
        if (last) {
            out->st = st;
            ob_file_handle_release(step);
            end_folder = walk_top(&w);
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            ob_file_handle_release(step);
            error = ENOTDIR;
            goto failed;
        }
        if (walk_push(&w, step, name) != 0)
            goto failed_errno;
    }
    /* The end: name in end_folder, the folder the walk stands in. */
    out->folder_path = strdup(w.text_length > 0 ? w.text : ".");
    if (out->folder_path == NULL)
        goto failed;
    ob_file_handle_addref(end_folder);
    out->folder = end_folder;
    out->name = name;
    name = NULL;
    goto done;

end_is_folder:
    /* The path ends in a folder ("/", "." or ".."): named in the folder above it, when the walk
     * came through one. */
    if ((flags & OB_RESOLVE_FOLLOW_LAST) == 0 || w.count < 2) {
        error = EISDIR;
        goto failed;
    }
    if (ob_file_handle_fgetattr(walk_top(&w), &out->st) != 0)
        goto failed_errno;
    {
        const walked_folder *above = &w.folders[w.count - 2];
        const char *own = w.text + above->text_length;
        while (*own == '/')
            own++;
        out->name = strdup(own);
        out->folder_path = above->text_length > 0 ? strndup(w.text, above->text_length) : strdup(".");
        if (out->name == NULL || out->folder_path == NULL)
            goto failed;
        ob_file_handle_addref(above->handle);
        out->folder = above->handle;
    }
    goto done;

failed_errno:
    error = errno;
failed:
    ob_resolved_clear(out);
    walk_free(&w);
    free(rest);
    free(target);
    free(name);
    errno = error;
    return -1;
done:
    walk_free(&w);
    free(rest);
    free(target);
    free(name);
    return 0;
}

int ob_file_handle_resolve(ob_file_handle *factory, const char *path, int flags, ob_resolved *out)
{
    return resolve_from(factory, NULL, NULL, path, flags, out);
}

/* The text of name in folder_path. */
static char *joined(const char *folder_path, const char *name)
{
    if (strcmp(folder_path, ".") == 0)
        return strdup(name);
    size_t size = strlen(folder_path) + strlen(name) + 2;
    char *text = malloc(size);
    if (text != NULL) {
        int slash = folder_path[0] != '\0' && folder_path[strlen(folder_path) - 1] != '/';
        snprintf(text, size, "%s%s%s", folder_path, slash ? "/" : "", name);
    }
    return text;
}

char *ob_file_handle_follow_links(ob_file_handle *factory, const char *path, int *hops, struct stat *st)
{
    ob_resolved end;
    if (ob_file_handle_resolve(factory, path, OB_RESOLVE_FOLLOW_LAST, &end) != 0)
        return NULL;
    char *text = joined(end.folder_path, end.name);
    if (text != NULL) {
        *hops = end.hops;
        *st = end.st;
    }
    ob_resolved_clear(&end);
    if (text == NULL)
        errno = ENOMEM;
    return text;
}

ob_file_handle *ob_file_handle_open_followed(ob_file_handle *factory, ob_file_handle *folder, const char *name,
                                             const char *path, int flags, mode_t mode)
{
    refused_reason = 0;
    ob_file_handle *handle = ob_file_handle_open(folder, name, flags | O_NOFOLLOW, mode);
    if (handle != NULL || errno != ELOOP)
        return handle;
    /* name is a symbolic link: its chain is followed by hand from the folder it stands in. */
    char *folder_text = ob_path_folder(path);
    if (folder_text == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    ob_resolved end;
    int result = resolve_from(factory, folder, folder_text, name, OB_RESOLVE_FOLLOW_LAST, &end);
    free(folder_text);
    if (result != 0)
        return NULL;
    if (end.st.st_mode == 0) {
        ob_resolved_clear(&end);
        errno = ENOENT;
        return NULL;
    }
    /* A link swapped in at the end meanwhile is refused here (ELOOP). */
    handle = ob_file_handle_open(end.folder, end.name, flags | O_NOFOLLOW, mode);
    int error = errno;
    ob_resolved_clear(&end);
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
    ob_resolved place;
    if (ob_file_handle_resolve(factory, path, 0, &place) != 0)
        return NULL;
    ob_file_handle *folder = place.folder;
    *name = place.name;
    if (folder_path != NULL)
        *folder_path = place.folder_path;
    else
        free(place.folder_path);
    return folder;
}

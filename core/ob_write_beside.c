#include "ob_write_beside.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ob_encrypted_file.h"
#include "ob_logger.h"
#include "ob_providers.h"

/* Its lines tell the steps of the manager's writes, under the manager's category. */
OB_LOG_CATEGORY("EncryptedFileManager")

#define TEMPORARY_NAME_ATTEMPTS 100

/* The hidden name of a temporary file: this prefix and 6 random characters. It is short, so a
 * temporary file fits wherever its output's name does. */
#define TEMPORARY_PREFIX ".ombrelune-"
#define TEMPORARY_RANDOM 6

static const char temporary_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

/* The file a replacement takes the access of is opened as an input is: never blocking (FIFOs,
 * devices), never acquiring a terminal, never through a link at the name. */
#define REPLACED_FLAGS (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW)

/* ---- places ---- */

void ob_place_clear(ob_place *p)
{
    ob_file_handle_release(p->folder);
    free(p->name);
    free(p->folder_path);
    memset(p, 0, sizeof *p);
}

int ob_place_open(ob_file_handle *factory, const char *path, ob_place *out)
{
    memset(out, 0, sizeof *out);
    out->folder = ob_file_handle_open_folder(factory, path, &out->name, &out->folder_path);
    return out->folder == NULL ? -1 : 0;
}

int ob_place_beside(const ob_place *p, const char *name, ob_place *out)
{
    memset(out, 0, sizeof *out);
    out->name = strdup(name);
    out->folder_path = p->folder_path != NULL ? strdup(p->folder_path) : NULL;
    if (out->name == NULL || (p->folder_path != NULL && out->folder_path == NULL)) {
        ob_place_clear(out);
        errno = ENOMEM;
        return -1;
    }
    ob_file_handle_addref(p->folder);
    out->folder = p->folder;
    return 0;
}

/* (A static buffer per call site is not enough: the caller frees it.) */
char *ob_place_text(const ob_place *p, const char *name)
{
    if (p->folder_path == NULL)
        return strdup(name);
    size_t size = strlen(p->folder_path) + strlen(name) + 2;
    char *text = malloc(size);
    if (text != NULL)
        snprintf(text, size, "%s/%s", p->folder_path, name);
    return text;
}

/* ---- the left-behind record and removal ---- */

void ob_left_behind_clear(ob_left_behind *left)
{
    free(left->path);
    memset(left, 0, sizeof *left);
}

/* Records, and logs, a file of this operation that stays in the folder (folder_text, when
 * known) under name because it could not be removed or renamed (errno), and what it holds. */
static void note_left_behind(ob_left_behind *left_behind, const char *folder_text, const char *name, int holds)
{
    int error = errno;
    size_t size = (folder_text != NULL ? strlen(folder_text) + 1 : 0) + strlen(name) + 1;
    char *text = malloc(size);
    if (text != NULL)
        snprintf(text, size, "%s%s%s", folder_text != NULL ? folder_text : "", folder_text != NULL ? "/" : "", name);
    const char *shown = text != NULL ? text : name;
    if (holds == OB_LEFT_OTHER_FILE)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "the file another program put at the name stays at %s: %s", shown,
               strerror(error));
    else if (holds == OB_LEFT_REPLACED_FILE)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not remove the replaced file %s, it is left behind: %s", shown,
               strerror(error));
    else
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not remove %s, it is left behind: %s", shown, strerror(error));
    free(left_behind->path);
    left_behind->path = text;
    left_behind->holds = holds;
    left_behind->error = error;
    errno = error;
}

void ob_write_beside_remove(ob_file_handle *folder, const char *folder_text, const char *name, ob_left_behind *left_behind)
{
    int error = errno;
    struct stat st;
    if (ob_file_handle_lstat(folder, name, &st) == 0) {
        ob_encrypted_file_registry_remove(st.st_dev, st.st_ino);
        if (ob_file_handle_unlink(folder, name) != 0 && errno != ENOENT)
            note_left_behind(left_behind, folder_text, name, OB_LEFT_UNFINISHED_OUTPUT);
    } else if (errno != ENOENT) {
        note_left_behind(left_behind, folder_text, name, OB_LEFT_UNFINISHED_OUTPUT);
    }
    errno = error;
}

/* ---- temporaries ---- */

/*
 * A file created in a folder with a default access list inherits that list (its entries held back
 * only by the mask that the creation bits give), which is dropped here, so that no later change of
 * the permission bits can bring the folder's entries to life.
 */
int ob_write_beside_make_private(ob_file_handle *file, const char *path)
{
    mode_t mode = 0600;
    if (ob_file_handle_prepare_access(file, NULL, 1, 0, &mode) == 0)
        return 0;
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not make %s private: %s", path, strerror(errno));
    return -1;
}

ob_file_handle *ob_write_beside_create_private(const ob_place *at, const char *name, const char *text,
                                               ob_left_behind *left_behind)
{
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    ob_file_handle *output = ob_file_handle_open(at->folder, name, flags, 0600);
    if (output != NULL && ob_write_beside_make_private(output, text) != 0) {
        int error = errno;
        ob_file_handle_release(output);
        ob_write_beside_remove(at->folder, at->folder_path, name, left_behind);
        errno = error;
        return NULL;
    }
    return output;
}

ob_file_handle *ob_write_beside_temporary(const ob_place *at, const char *path, ob_create_callback create,
                                          void *user_data, ob_left_behind *left_behind, char **temporary_out)
{
    char *temporary = malloc(sizeof TEMPORARY_PREFIX + TEMPORARY_RANDOM);
    if (temporary == NULL)
        return NULL;
    ob_file_handle *output = NULL;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; attempt++) {
        char suffix[TEMPORARY_RANDOM + 1];
        if (ob_random_generator_generate_string(suffix, sizeof suffix, temporary_alphabet,
                                                sizeof temporary_alphabet - 1)
            != 0) {
            errno = EIO;
            break;
        }
        snprintf(temporary, sizeof TEMPORARY_PREFIX + TEMPORARY_RANDOM, "%s%s", TEMPORARY_PREFIX, suffix);
        char *text = ob_place_text(at, temporary);
        const char *shown = text != NULL ? text : temporary;
        output = create != NULL ? create(at, temporary, shown, user_data)
                                : ob_write_beside_create_private(at, temporary, shown, left_behind);
        int error = errno;
        free(text);
        errno = error;
        if (output != NULL || errno != EEXIST)
            break;
    }
    if (output == NULL) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not create %s", path);
        free(temporary);
        errno = error;
        return NULL;
    }
    *temporary_out = temporary;
    return output;
}

/* ---- access ---- */

/* The process's file-creation mask; the most private one when it cannot be read. */
static mode_t creation_mask(void)
{
    mode_t mask = 077;
    FILE *status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return mask;
    char line[128];
    while (fgets(line, sizeof line, status) != NULL) {
        unsigned int value;
        if (sscanf(line, "Umask: %o", &value) == 1) {
            mask = (mode_t)(value & 0777);
            break;
        }
    }
    fclose(status);
    return mask;
}

/*
 * The access of an output is given in two steps, so that no moment grants anyone more than the
 * finished file does: before the output takes its name it gets its group, its user attributes and
 * its access list in a form that grants its owner alone (prepare_*_access, which leave the final
 * permission bits in *mode); once it has its name, one fchmod with those bits opens it to what
 * its final access allows (ob_write_beside_open_access). Until then the output is readable by the
 * user alone, also when a kill stops the run in between.
 */

/*
 * Prepares the access of the file the output replaces and no more: its owner and group where the
 * user may give them, its permission bits, its access list and its user attributes. A group that
 * cannot be kept loses its access (the group bits, the access list's group entry), and the
 * set-user-id and set-group-id bits go when the owner or the group changed. What cannot be
 * carried over fails the replacement (errno set), so the old file stays as it was.
 */
static int prepare_kept_access(ob_file_handle *output, ob_file_handle *old, const char *path, mode_t *mode)
{
    struct stat was, now;
    if (ob_file_handle_fgetattr(old, &was) != 0 || ob_file_handle_fgetattr(output, &now) != 0)
        return -1;
    /* The output grants nothing beyond its owner yet, so a change of its group gives nothing. */
    if (now.st_uid != was.st_uid || now.st_gid != was.st_gid) {
        if (ob_file_handle_fchown(output, was.st_uid, was.st_gid) != 0) {
            if (errno != EPERM)
                return -1;
            if (now.st_gid != was.st_gid && ob_file_handle_fchown(output, (uid_t)-1, was.st_gid) != 0
                && errno != EPERM)
                return -1;
        }
        if (ob_file_handle_fgetattr(output, &now) != 0)
            return -1;
    }
    int group_kept = now.st_gid == was.st_gid;
    *mode = was.st_mode & 07777;
    if (!group_kept) {
        ob_log(OB_LOGGER(), OB_LOG_INFO, "%s cannot keep its group %lu: the group loses its access", path,
               (unsigned long)was.st_gid);
        *mode &= ~(mode_t)S_IRWXG;
    }
    if (!group_kept || now.st_uid != was.st_uid)
        *mode &= ~(mode_t)(S_ISUID | S_ISGID);
    return ob_file_handle_prepare_access(output, old, group_kept, 0, mode);
}

/*
 * Prepares for a new output no more access than the file it came from: the source's permission
 * bits less the creation mask (never the set-id bits), the source's group where the user may give
 * it (else that group gets no more than every other user), and the source's access list, less
 * the creation mask as well, and user attributes, so that an access list which keeps the owning
 * group or other users out keeps them out of the output too. When the access list cannot be
 * carried over (a file system without access lists, say) the output keeps its owner's permission
 * bits alone.
 */
static int prepare_source_access(ob_file_handle *output, ob_file_handle *source, const char *path, mode_t *mode)
{
    struct stat was, now;
    if (ob_file_handle_fgetattr(source, &was) != 0 || ob_file_handle_fgetattr(output, &now) != 0)
        return -1;
    if (now.st_gid != was.st_gid) {
        if (ob_file_handle_fchown(output, (uid_t)-1, was.st_gid) != 0 && errno != EPERM)
            return -1;
        if (ob_file_handle_fgetattr(output, &now) != 0)
            return -1;
    }
    int group_kept = now.st_gid == was.st_gid;
    mode_t mask = creation_mask();
    *mode = was.st_mode & 0777 & ~mask;
    if (!group_kept)
        *mode = (*mode & ~(mode_t)S_IRWXG) | (*mode & ((*mode & S_IRWXO) << 3));
    if (ob_file_handle_prepare_access(output, source, group_kept, mask, mode) == 0)
        return 0;
    ob_log(OB_LOGGER(), OB_LOG_INFO, "%s keeps its owner's access alone: %s", path, strerror(errno));
    *mode &= S_IRWXU;
    return 0;
}

int ob_write_beside_prepare_access(ob_file_handle *output, ob_file_handle *from, int flags, const char *path,
                                   mode_t *mode)
{
    return (flags & OB_ACCESS_OF_REPLACED) != 0 ? prepare_kept_access(output, from, path, mode)
                                                : prepare_source_access(output, from, path, mode);
}

int ob_write_beside_open_access(ob_file_handle *output, mode_t mode, const char *path)
{
    if (ob_file_handle_fchmod(output, mode) != 0) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "%s is written, but keeps its owner's access alone: %s", path,
               strerror(error));
        errno = error;
        return -1;
    }
    if (ob_file_handle_fsync(output) != 0) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not sync the access of %s: %s", path, strerror(error));
        errno = error;
        return -1;
    }
    return 0;
}

ob_file_handle *ob_write_beside_open_replaced(const ob_place *at, const struct stat *st, const char *path)
{
    ob_file_handle *old = ob_file_handle_open(at->folder, at->name, REPLACED_FLAGS, 0);
    struct stat now;
    int error = 0;
    if (old == NULL)
        error = errno;
    else if (ob_file_handle_fgetattr(old, &now) != 0)
        error = errno;
    else if (!S_ISREG(now.st_mode))
        error = EINVAL;
    else if (now.st_dev != st->st_dev || now.st_ino != st->st_ino)
        error = EEXIST;
    if (error == 0)
        return old;
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "cannot read the access of %s: %s", path, strerror(error));
    ob_file_handle_release(old);
    errno = error;
    return NULL;
}

/* ---- taking the name ---- */

static int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

static int same_time(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/*
 * Whether the file the name holds (now) is the file checked describes and, with content, still
 * holds the content it had then as far as its status tells: every write changes the modification
 * and the change time, and putting the modification time back changes the change time again.
 * renamed says that now was taken after the file was given another name, which set its change
 * time: then only the size and the modification time tell. 0, EEXIST for another file, ESTALE
 * for the same file written into.
 */
static int checked_state(const struct stat *now, const struct stat *checked, int content, int renamed)
{
    if (!same_file(now, checked))
        return EEXIST;
    if (content
        && (now->st_size != checked->st_size || !same_time(&now->st_mtim, &checked->st_mtim)
            || (!renamed && !same_time(&now->st_ctim, &checked->st_ctim))))
        return ESTALE;
    return 0;
}

static void log_not_replaced(const char *path, int error)
{
    if (error == ESTALE)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "%s was written to during the run; it is not replaced", path);
    else
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "%s changed during the write; it is not replaced", path);
}

/*
 * Gives the finished temporary the name of dest, replacing only the file checked describes
 * (what stood at the name when the write began, seen without following a link). The two names
 * are exchanged in one step and what then stands under the temporary's name is looked at: when
 * it is not the checked file, another program moved a file to the name meanwhile; the names are
 * exchanged back, so that file stays, and the call fails with EEXIST. Otherwise the old file,
 * now under the temporary's name, is removed. A name that is gone fails with ENOENT: a file
 * removed meanwhile is not made anew.
 *
 * With content, the file must also hold what checked describes: it is looked at right before the
 * exchange (size, modification and change time) and once more after it (size and modification
 * time: the exchange itself sets the change time); a file written into meanwhile is not replaced,
 * or the names are exchanged back, and the call fails with ESTALE.
 *
 * Where the file system cannot exchange names, the name is looked at once more right before a
 * plain rename; only a file moved to the name, or written into, between that look and the rename
 * is replaced.
 *
 * On failure the temporary is removed, unless it then holds the other file (the exchange back
 * failed): that is left and recorded. errno set.
 */
static int replace_checked(const ob_place *dest, const char *temporary, const char *path,
                           const struct stat *checked, int content, ob_left_behind *left_behind)
{
    struct stat now;
    if (content) {
        int error = ob_file_handle_lstat(dest->folder, dest->name, &now) != 0 ? errno
                                                                              : checked_state(&now, checked, 1, 0);
        if (error != 0) {
            log_not_replaced(path, error);
            ob_write_beside_remove(dest->folder, dest->folder_path, temporary, left_behind);
            errno = error;
            return -1;
        }
    }
    if (ob_file_handle_exchange(dest->folder, temporary, dest->name) != 0) {
        int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "en-/decrypting file failed: could not replace %s: %s", path,
                   strerror(error));
            ob_write_beside_remove(dest->folder, dest->folder_path, temporary, left_behind);
            errno = error;
            return -1;
        }
        /* No exchange here: look again, then rename. */
        if (ob_file_handle_lstat(dest->folder, dest->name, &now) != 0)
            error = errno;
        else
            error = checked_state(&now, checked, content, 0);
        if (error == 0 && ob_file_handle_rename(dest->folder, temporary, dest->name) != 0)
            error = errno;
        if (error == 0)
            return 0;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "en-/decrypting file failed: could not replace %s: %s", path,
               strerror(error));
        ob_write_beside_remove(dest->folder, dest->folder_path, temporary, left_behind);
        errno = error;
        return -1;
    }
    int error = 0;
    if (ob_file_handle_lstat(dest->folder, temporary, &now) != 0)
        error = errno;
    else
        error = checked_state(&now, checked, content, 1);
    if (error != 0) {
        log_not_replaced(path, error);
        if (ob_file_handle_exchange(dest->folder, temporary, dest->name) != 0) {
            /* The output keeps the name; what came out of it stays under the temporary's. */
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "the file that took the place of %s could not be given its name back",
                   path);
            if (errno != ENOENT)
                note_left_behind(left_behind, dest->folder_path, temporary, OB_LEFT_OTHER_FILE);
        } else {
            ob_write_beside_remove(dest->folder, dest->folder_path, temporary, left_behind);
        }
        errno = error == ENOENT || error == ESTALE ? error : EEXIST;
        return -1;
    }
    /* The old file is gone from the name; it goes from the folder as a rename over it would. */
    if (ob_file_handle_unlink(dest->folder, temporary) != 0 && errno != ENOENT)
        note_left_behind(left_behind, dest->folder_path, temporary, OB_LEFT_REPLACED_FILE);
    return 0;
}

int ob_write_beside_take_name(const ob_place *dest, const char *temporary, const char *path, int flags,
                              const struct stat *checked, ob_left_behind *left_behind)
{
    if ((flags & OB_TAKE_NAME_REPLACE_CHECKED) != 0) {
        if (checked == NULL) {
            ob_write_beside_remove(dest->folder, dest->folder_path, temporary, left_behind);
            errno = EINVAL;
            return -1;
        }
        return replace_checked(dest, temporary, path, checked, (flags & OB_TAKE_NAME_SAME_CONTENT) != 0,
                               left_behind);
    }
    if (ob_file_handle_rename_noreplace(dest->folder, temporary, dest->name) != 0) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "en-/decrypting file failed: rename failed");
        ob_write_beside_remove(dest->folder, dest->folder_path, temporary, left_behind);
        errno = error;
        return -1;
    }
    return 0;
}

int ob_write_beside_sync_folder(const ob_place *p)
{
    ob_file_handle *handle = ob_file_handle_open(p->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    int result = handle == NULL || ob_file_handle_fsync(handle) != 0 ? -1 : 0;
    int error = errno;
    if (result != 0)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not sync folder %s: %s",
               p->folder_path != NULL ? p->folder_path : ".", strerror(error));
    ob_file_handle_release(handle);
    errno = error;
    return result;
}

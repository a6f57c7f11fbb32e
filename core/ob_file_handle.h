/*
 * File handles: the one object through which the core reads and writes files. A handle is
 * either an open file or a folder (a "factory") that opens, renames, removes and examines
 * files by path. Implementations begin with the generic part below and fill an operations
 * table; the plain handle here works directly on a POSIX file descriptor.
 */
#ifndef OB_FILE_HANDLE_H
#define OB_FILE_HANDLE_H

#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "ob_atomic.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ob_file_handle ob_file_handle;

/*
 * Operations of a handle. "Factory" slots take paths and are called on a folder handle; the
 * others act on an open file. Operations return 0 / -1, read, write and readlink a byte count
 * or -1, with errno set on failure. dup and is_read_only may be NULL; getattr,
 * rename_noreplace and readlink may be NULL for handles that are never used as factories.
 * An empty slot fails with ENOSYS.
 */
typedef struct ob_file_handle_ops {
    void (*destroy)(ob_file_handle *handle);
    ob_file_handle *(*open)(ob_file_handle *factory, const char *path, int flags, mode_t mode);
    ob_file_handle *(*dup)(ob_file_handle *handle);
    int (*rename)(ob_file_handle *factory, const char *from, const char *to);
    int (*unlink)(ob_file_handle *factory, const char *path);
    ssize_t (*read)(ob_file_handle *handle, void *buffer, size_t length, off_t offset);
    ssize_t (*write)(ob_file_handle *handle, const void *buffer, size_t length, off_t offset);
    int (*truncate)(ob_file_handle *handle, off_t length);
    int (*flush)(ob_file_handle *handle);
    int (*fsync)(ob_file_handle *handle);
    int (*fgetattr)(ob_file_handle *handle, struct stat *out);
    int (*getattr)(ob_file_handle *factory, const char *path, struct stat *out);
    int (*is_read_only)(ob_file_handle *handle);
    /* Renames like rename, but fails with EEXIST instead of replacing a file at to. */
    int (*rename_noreplace)(ob_file_handle *factory, const char *from, const char *to);
    /* The target of the symbolic link at path, not terminated; its length or -1. */
    ssize_t (*readlink)(ob_file_handle *factory, const char *path, char *buffer, size_t size);
    /* Sets the permission bits of an open file. */
    int (*fchmod)(ob_file_handle *handle, mode_t mode);
    /* Sets the owner and group of an open file; (uid_t)-1 or (gid_t)-1 leaves one as it is.
     * Fails with EPERM, without logging, where the user may not make the change. */
    int (*fchown)(ob_file_handle *handle, uid_t owner, gid_t group);
    /* Gives this open file, private to its owner so far, the access it is to have, but only in a
     * form that grants nothing beyond its owner yet; see ob_file_handle_prepare_access. */
    int (*prepare_access)(ob_file_handle *handle, ob_file_handle *from, int group_kept, mode_t creation_mask,
                          mode_t *mode);
    /* Exchanges the files at the two names in one step (both must exist). Fails with EINVAL,
     * ENOSYS or ENOTSUP where the file system cannot exchange names. */
    int (*exchange)(ob_file_handle *factory, const char *a, const char *b);
} ob_file_handle_ops;

/* Generic part every implementation begins with; the object is allocated zero-filled. */
struct ob_file_handle {
    const ob_file_handle_ops *ops;
    ob_atomic_int refcount;
};

/* Sets the reference count to 1; every implementation's constructor calls it. */
void ob_file_handle_init(ob_file_handle *handle);
void ob_file_handle_addref(ob_file_handle *handle);
/* NULL is ignored; the release that brings the count to 0 destroys the handle. */
void ob_file_handle_release(ob_file_handle *handle);

ob_file_handle *ob_file_handle_open(ob_file_handle *factory, const char *path, int flags,
                                    mode_t mode);
/* NULL when the handle's implementation has no dup operation. */
ob_file_handle *ob_file_handle_dup(ob_file_handle *handle);
int ob_file_handle_rename(ob_file_handle *factory, const char *from, const char *to);
int ob_file_handle_rename_noreplace(ob_file_handle *factory, const char *from, const char *to);
int ob_file_handle_exchange(ob_file_handle *factory, const char *a, const char *b);
ssize_t ob_file_handle_readlink(ob_file_handle *factory, const char *path, char *buffer, size_t size);
int ob_file_handle_fchmod(ob_file_handle *handle, mode_t mode);
int ob_file_handle_fchown(ob_file_handle *handle, uid_t owner, gid_t group);
/*
 * Prepares the access an open file that only its owner may use so far is to have, so that one
 * ob_file_handle_fchmod with the bits left in *mode then gives it that access in a single step,
 * and no moment before grants anyone more than the end does.
 *
 * With from given: from's user attributes ("user." names), and from's access list when it has
 * one, with the entry of the owning group emptied when group_kept is 0 (the file's group is then
 * not from's) and the bits of creation_mask taken from its owner, mask (the owning group's entry
 * when there is no mask) and other entries, as the creation mask takes them from permission bits.
 * The list is set with its mask and other entries empty, so that until the fchmod it grants its
 * owner entry alone (named users and groups count only as far as the mask lets them); the
 * permission bits of *mode (0777) are replaced by the bits the list stands for, its set-id bits
 * are kept.
 *
 * Without from, or when from has no list: the file is left without an access list (also one it
 * inherited from its folder's default list) and with its owner's bits of *mode alone; *mode is
 * unchanged. -1 with errno when the attributes or the list cannot be read or carried over.
 */
int ob_file_handle_prepare_access(ob_file_handle *handle, ob_file_handle *from, int group_kept,
                                  mode_t creation_mask, mode_t *mode);
int ob_file_handle_unlink(ob_file_handle *factory, const char *path);
ssize_t ob_file_handle_read(ob_file_handle *handle, void *buffer, size_t length, off_t offset);
ssize_t ob_file_handle_write(ob_file_handle *handle, const void *buffer, size_t length,
                             off_t offset);
int ob_file_handle_truncate(ob_file_handle *handle, off_t length);
int ob_file_handle_flush(ob_file_handle *handle);
int ob_file_handle_fsync(ob_file_handle *handle);
int ob_file_handle_fgetattr(ob_file_handle *handle, struct stat *out);
int ob_file_handle_getattr(ob_file_handle *factory, const char *path, struct stat *out);
/* 0 when the implementation cannot tell. */
int ob_file_handle_is_read_only(ob_file_handle *handle);

/* What stands at path, without following a symbolic link there and without blocking on a FIFO
 * (the name is opened with O_PATH); 0, or -1 with errno. */
int ob_file_handle_lstat(ob_file_handle *factory, const char *path, struct stat *out);

/* The most symbolic links one resolution follows, as the kernel's own limit. */
#define OB_MAX_LINK_HOPS 40

/*
 * errno of a symbolic link that is not followed since someone else may have put it where it
 * stands (see ob_file_handle_resolve). A file system may fail a call with the same value, so it
 * tells a refused link only together with ob_file_handle_refused_link, which names the link of
 * the last resolution on the calling thread and nothing else.
 */
#define OB_ELINK_REFUSED ENOLINK
#define OB_ELINK_OF_OTHER_USER OB_ELINK_REFUSED

/* Why a link was refused (the result of ob_file_handle_refused_link). */
enum {
    OB_LINK_OF_OTHER_USER = 1,    /* it belongs to another user than the user and root */
    OB_LINK_MOVABLE_BY_OTHERS = 2 /* someone else may have moved it to its name */
};

/* How ob_file_handle_resolve treats the steps of a path. */
enum {
    /* A symbolic link at the last name is followed to the end of its chain. */
    OB_RESOLVE_FOLLOW_LAST = 1,
    /* A symbolic link that is the folder's own last step, as the path spells it, is not followed
     * but refused with ELOOP (for a file that is to be made anew only in the folder it was in). */
    OB_RESOLVE_FOLDER_NOT_FOLLOWED = 2
};

/* The end of a resolution: a single name in a folder opened once. */
typedef struct ob_resolved {
    ob_file_handle *folder; /* the folder that holds the name, opened with O_PATH; one reference */
    char *name;             /* the name in it */
    char *folder_path;      /* the folder as the walk reached it, for messages */
    struct stat st;         /* with OB_RESOLVE_FOLLOW_LAST: what stands at the name, not followed;
                               st_mode 0 when nothing does */
    int hops;               /* how many symbolic links of the chain that the last name begins
                               were followed (links of folders on the way not counted) */
} ob_resolved;

/*
 * Resolves path (absolute, or relative to the factory's folder) to the folder that holds its last
 * name, opened, and that name. The path is walked one step at a time from the factory's folder:
 * each step is opened in the folder held from the step before (O_PATH | O_NOFOLLOW), so a folder
 * on the way that is renamed or swapped for a link after its step changes nothing; ".." goes back
 * to the folder the walk came through (and stays at the factory's folder at its top). A symbolic
 * link on the way is followed by hand, its target read from the link opened once (an absolute one
 * walked again from the factory's folder), and only under this rule, at every step:
 *
 * A link in a folder that someone other than the user (the effective user id) may write is not
 * followed when it belongs to another user than the user and root (OB_LINK_OF_OTHER_USER: it
 * may have been put there, in place of the user's file or folder, to lead this program to a file
 * of the user's that the other may not read or write), nor, whatever its owner, when the folder
 * is not sticky, belongs to another user, or the link has more than one name
 * (OB_LINK_MOVABLE_BY_OTHERS: anyone who may write such a folder may have moved the link to its
 * name). Someone else may write a folder that belongs to another user than the user and root, or
 * whose group or other write bit is set (an access list that grants anyone write sets the group
 * bits' mask, so it counts too). Links in folders only the user or root may write, and the user's
 * and root's links in a sticky folder of the user's or root's, are followed.
 *
 * Every resolution forgets the link an earlier one refused. 0, or -1 with errno: ENOENT, ENOTDIR,
 * EACCES, ... of a step; ELOOP after OB_MAX_LINK_HOPS links; ENAMETOOLONG for a link too long to
 * read; EISDIR for a path that ends in a folder ("/", ".", ".."; with OB_RESOLVE_FOLLOW_LAST only
 * when no folder above it was walked); OB_ELINK_REFUSED for a link refused under the rule above
 * (ob_file_handle_refused_link then names it); ENOMEM. Without OB_RESOLVE_FOLLOW_LAST the last
 * name is not looked at; with it, a chain that names nothing in a folder that exists ends there.
 */
int ob_file_handle_resolve(ob_file_handle *factory, const char *path, int flags, ob_resolved *out);

/* Releases the folder and frees the texts of a resolution; it is empty afterwards. */
void ob_resolved_clear(ob_resolved *resolved);

/*
 * Follows the chain of symbolic links that begins at path to its end (ob_file_handle_resolve with
 * OB_RESOLVE_FOLLOW_LAST): the first name in it that is not a symbolic link, named by the folders
 * the walk went through. Returns that name (the caller frees it), with *hops the number of links
 * of that chain followed (not counting links of folders on the way) and *st what stands at the
 * end, not followed; st->st_mode is 0 when nothing does. NULL
 * with errno as ob_file_handle_resolve.
 */
char *ob_file_handle_follow_links(ob_file_handle *factory, const char *path, int *hops, struct stat *st);

/*
 * The link the last resolution on the calling thread refused (with OB_ELINK_REFUSED): copies its
 * path (NUL-terminated, cut to size) into path and its owner into *owner and returns why
 * (OB_LINK_OF_OTHER_USER or OB_LINK_MOVABLE_BY_OTHERS); 0 when that resolution refused none (an
 * OB_ELINK_REFUSED then came from the file system).
 */
int ob_file_handle_refused_link(char *path, size_t size, uid_t *owner);

/*
 * Opens the file that name in folder leads to (flags and mode as for open, O_NOFOLLOW added):
 * the file itself, or, when name is a symbolic link, the file at the end of its chain, followed
 * by hand from folder (whose text path's folder gives, for messages) under the rule of
 * ob_file_handle_resolve and opened without following a link at its own last step. NULL with
 * errno as open, or as ob_file_handle_resolve; ENOENT when the chain names nothing.
 */
ob_file_handle *ob_file_handle_open_followed(ob_file_handle *factory, ob_file_handle *folder, const char *name,
                                             const char *path, int flags, mode_t mode);

/*
 * Opens, once, the folder that holds the last name of path, for one operation on that name
 * (ob_file_handle_resolve without following the last name): every later step (its status,
 * opening it, a temporary file beside it, renames, removals) reaches the file through the
 * returned folder handle and the single name, so a folder on the path that is renamed or swapped
 * for a link afterwards changes nothing. Returns the folder handle with *name the last name and,
 * when folder_path is given, the text of the folder opened (for messages; the caller frees both).
 * NULL with errno: EISDIR for a path that ends in "/", "." or "..", or as ob_file_handle_resolve.
 */
ob_file_handle *ob_file_handle_open_folder(ob_file_handle *factory, const char *path, char **name,
                                           char **folder_path);

/*
 * A plain handle over a POSIX descriptor (a file, or a folder opened with O_DIRECTORY to
 * serve as a factory). With owns non-zero the handle closes the descriptor when destroyed.
 * NULL when descriptor is -1 or memory runs out; the descriptor is then left open.
 */
ob_file_handle *plain_file_handle_create(int descriptor, int owns);

/* The descriptor of a plain handle (still owned by the handle); -1 for any other handle. */
int plain_file_handle_descriptor(ob_file_handle *handle);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Writing beside a name, then taking the name: a file is written to a new temporary file in the
 * folder of its final name, readable by the user alone, and synced; only then it gets its access
 * in a form that still lets no one else in, takes the name (replacing only the one file that was
 * checked, or nothing), is opened to its final access, and the folder is synced. After a crash or
 * a kill the final name therefore holds the old file, nothing, or the whole result, never a part
 * of it. A temporary left behind holds an output readable by the user alone, or, after an
 * in-place replacement, the replaced old file with its old access (a kill between the exchange of
 * the names and the old file's removal).
 *
 * Everything here works on a place: a name in a folder opened once (ob_place_open), so that every
 * step reaches the file through the folder's handle and the single name, never through its path
 * again. The verbs are small and meant to be composed in this order:
 *
 *     ob_place_open                     the folder of the final name, once
 *     ob_write_beside_open_replaced     the file to be replaced, when one is (its access is kept)
 *     ob_write_beside_temporary         a private temporary beside the name
 *     (write and fsync the data)
 *     ob_write_beside_prepare_access    the access of the source or of the replaced file,
 *                                       still granting the owner alone (fsync again)
 *     ob_write_beside_take_name         the name, replacing never or only the checked file
 *     ob_write_beside_open_access       the final permission bits, in one step
 *     ob_write_beside_sync_folder       the folder, so the new name is on disk
 *
 * A file that a step could not remove stays in the folder; it is recorded in *left_behind (the
 * caller's record, replaced here; the caller clears the last one with ob_left_behind_clear), with
 * what it holds. Every failure is logged with the call that failed and leaves errno set.
 */
#ifndef OB_WRITE_BESIDE_H
#define OB_WRITE_BESIDE_H

#include <sys/stat.h>
#include <sys/types.h>

#include "ob_file_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a file that a write leaves in the folder holds. */
enum {
    OB_LEFT_NOTHING = 0,
    /* The unfinished output of a failed write, under its temporary name. */
    OB_LEFT_UNFINISHED_OUTPUT = 1,
    /* The file another program moved to the name while the output was written: the output took
     * the name in the exchange, and giving that file its name back failed, so it stands under the
     * temporary's name. It is the other program's data. */
    OB_LEFT_OTHER_FILE = 2,
    /* The file the output replaced, under the temporary's name: the output holds the name, but the
     * old file could not be removed. It holds the old content with its old access. */
    OB_LEFT_REPLACED_FILE = 3
};

/* The record of a file a write left in a folder: its text (folder and name; NULL when none) and
 * what it holds (OB_LEFT_*), with the errno of the step that could not remove or rename it. */
typedef struct ob_left_behind {
    char *path;
    int holds;
    int error;
} ob_left_behind;

/* Frees the text; the record is empty afterwards. */
void ob_left_behind_clear(ob_left_behind *left);

/*
 * A name in a folder opened once: every step of one operation on the file reaches it through the
 * folder's handle and the single name, never through its path again. Owns one reference to the
 * folder and both texts.
 */
typedef struct ob_place {
    ob_file_handle *folder;
    char *name;
    char *folder_path; /* the folder as text, for messages only; NULL when not known */
} ob_place;

/* Opens the folder of path once (ob_file_handle_open_folder); 0, or -1 with errno and *out
 * empty. */
int ob_place_open(ob_file_handle *factory, const char *path, ob_place *out);

/* The place of another name in the same folder; -1 when memory runs out. */
int ob_place_beside(const ob_place *place, const char *name, ob_place *out);

/* The folder and the name as one text, for messages; the caller frees it. NULL when memory runs
 * out. */
char *ob_place_text(const ob_place *place, const char *name);

/* Releases the folder and frees the texts; the place is empty afterwards. */
void ob_place_clear(ob_place *place);

/*
 * Makes a file just created readable and writable by its owner alone, before its first byte is
 * written, whatever the folder's default access list gave it. path names it in the log line.
 */
int ob_write_beside_make_private(ob_file_handle *file, const char *path);

/*
 * Creates name exclusively in the folder of at, a plain file made private at once
 * (ob_write_beside_make_private) and opened for writing; text names it in messages. A file made
 * here that cannot be made private is removed again. NULL with errno (EEXIST for a taken name).
 */
ob_file_handle *ob_write_beside_create_private(const ob_place *at, const char *name, const char *text,
                                               ob_left_behind *left_behind);

/*
 * Creates name exclusively in the folder of at, private before its first byte, and returns it open
 * for writing; NULL with errno (EEXIST for a taken name). text names it in messages.
 */
typedef ob_file_handle *(*ob_create_callback)(const ob_place *at, const char *name, const char *text,
                                              void *user_data);

/*
 * Creates a new, private temporary under a short hidden name in the folder of at, through create
 * (ob_write_beside_create_private when NULL), trying other names while one is taken. path is the
 * final name's text, for the log line of a failure. Returns the open temporary with its name in
 * *temporary_out (the caller frees it), or NULL with errno.
 */
ob_file_handle *ob_write_beside_temporary(const ob_place *at, const char *path, ob_create_callback create,
                                          void *user_data, ob_left_behind *left_behind, char **temporary_out);

/*
 * Opens the regular file at the place that a replacement is to take the access of; it must be the
 * file st describes (EEXIST otherwise, EINVAL for one that is not a regular file). NULL with
 * errno.
 */
ob_file_handle *ob_write_beside_open_replaced(const ob_place *at, const struct stat *st, const char *path);

/* Whose access ob_write_beside_prepare_access gives the output. */
enum {
    OB_ACCESS_OF_SOURCE = 0,  /* a new output: no more than the file it came from, less the creation mask */
    OB_ACCESS_OF_REPLACED = 1 /* a replacement: the access of the file it replaces and no more */
};

/*
 * Gives the output the access of from (the source, or the file it replaces, as flags say) in the
 * form that still grants its owner alone, and leaves the final permission bits in *mode for
 * ob_write_beside_open_access. path names the output in log lines. 0, or -1 with errno.
 */
int ob_write_beside_prepare_access(ob_file_handle *output, ob_file_handle *from, int flags, const char *path,
                                   mode_t *mode);

/* The last step of an output that has taken its name: its final access, in one step, synced.
 * 0, or -1 with errno (logged): the output stays, readable by the user alone. */
int ob_write_beside_open_access(ob_file_handle *output, mode_t mode, const char *path);

/* How ob_write_beside_take_name treats what stands at the name. */
enum {
    OB_TAKE_NAME_NEVER_REPLACE = 0,    /* a file at the name makes it fail with EEXIST */
    OB_TAKE_NAME_REPLACE_CHECKED = 1,  /* replace only the file checked describes, in the same step */
    OB_TAKE_NAME_SAME_CONTENT = 2      /* with REPLACE_CHECKED: and only while it holds the content
                                          checked describes */
};

/*
 * Gives the finished temporary (a name in the folder of dest) dest's name. With
 * OB_TAKE_NAME_NEVER_REPLACE nothing at the name is replaced. With OB_TAKE_NAME_REPLACE_CHECKED
 * only the file checked describes is (what stood at the name when the write began, seen without
 * following a link); a file moved to the name meanwhile stays and the call fails with EEXIST, a
 * name that is gone with ENOENT. With OB_TAKE_NAME_SAME_CONTENT added, that file is replaced only
 * while its size, modification time and change time are still those of checked (the file as it
 * was read, or as the caller checked it): a file written into meanwhile stays as it was written
 * and the call fails with ESTALE. path is the final name's text, for messages. On failure the
 * temporary is removed (or recorded in *left_behind as OB_LEFT_UNFINISHED_OUTPUT); a file moved to
 * the name that could not be given it back is recorded as OB_LEFT_OTHER_FILE (the output then holds
 * the name; EEXIST). On success a replaced file that could not be removed is recorded as
 * OB_LEFT_REPLACED_FILE: the output holds the name all the same, and the call returns 0.
 */
int ob_write_beside_take_name(const ob_place *dest, const char *temporary, const char *path, int flags,
                              const struct stat *checked, ob_left_behind *left_behind);

/*
 * Removes name in folder (folder_text, when known, is the folder's text for the record): its entry
 * in the registry of open encrypted files, then the name. A name that cannot be removed is
 * recorded in *left_behind; errno keeps the failure that led here.
 */
void ob_write_beside_remove(ob_file_handle *folder, const char *folder_text, const char *name,
                            ob_left_behind *left_behind);

/* Syncs the folder of the place, so that a name given in it is on disk; 0, or -1 with errno (logged):
 * the name is given, but not known to be on disk. */
int ob_write_beside_sync_folder(const ob_place *place);

#ifdef __cplusplus
}
#endif

#endif

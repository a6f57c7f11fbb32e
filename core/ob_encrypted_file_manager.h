/*
 * The encrypted-file manager: the core's entry point for whole files. It encrypts a file into
 * a new encrypted file, decrypts an encrypted file into a plain file and reports what a file's
 * header says. It works through a file-handle factory (a folder handle that opens paths) and a
 * KEK storage that the caller fills beforehand; for a file whose KEK is not stored but was
 * derived from a pass-phrase it asks the pass-phrase callback and rebuilds the KEK from the
 * header's Argon2 record.
 *
 * Paths are UTF-8 and relative to the factory's folder; one leading "/" is dropped, so a
 * factory over "/" resolves absolute paths.
 *
 * errno after a failure:
 *   ENOKEY     no usable KEK for the file (also a wrong pass-phrase, or a DEK that does not unwrap)
 *   ECANCELED  the progress callback asked to stop
 *   EILSEQ     the integrity hash does not match
 *   EINVAL     a malformed or unsupported header, or an input that is not a regular file
 *   EIO        a sector could not be encrypted or decrypted, the integrity hash failed or a write
 *              was short
 *   ESTALE     the source changed while it was read: its size changed during the copy, or a file
 *              replaced in place (or a checked file a write-back replaces) was written into before
 *              it was replaced; it stays as the other program left it
 *   EEXIST     the destination exists and overwrite is 0, or a file appeared at a destination
 *              that did not exist when the copy began
 *   EMLINK     an in-place destination has more than one name (hard links)
 *   other      the errno of the failed system call
 * A failed or cancelled operation never changes an existing destination or the source: every
 * output goes to a private temporary file beside the destination (".ombrelune-" and 6 random
 * characters), which is synced and renamed into place only when complete, and removed on
 * failure. A few failures come after the output took its name (the replaced file cannot be
 * removed, another program's file cannot be given its name back, the output cannot be given its
 * final access, the folder cannot be synced):
 * the operation fails all the same and ob_encrypted_file_manager_outcome tells what stands where. One operation opens the folder of its source and of its destination once (one folder
 * when they share it) and then reaches each file only by its name in that folder, so a folder on
 * the path that is renamed or swapped meanwhile sends nothing elsewhere. A new output gets no
 * more access than its source: the source's permission bits less the creation mask, its access
 * list and user attributes, or its owner's bits alone when the access list cannot be carried.
 * After a crash the destination holds its old content, nothing, or the whole result. A
 * destination that is the source itself through a symbolic link is replaced where the link
 * points; the link stays.
 */
#ifndef OB_ENCRYPTED_FILE_MANAGER_H
#define OB_ENCRYPTED_FILE_MANAGER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ob_file_handle.h"
#include "ob_kek_storage.h"
#include "ob_types.h"
#include "ob_write_beside.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ob_encrypted_file_manager ob_encrypted_file_manager;

/*
 * Asked for the pass-phrase of a file whose KEK was derived from one: id and name are the
 * header's UTF-16LE id and name. Stores a newly allocated (malloc) NUL-terminated pass-phrase
 * through passphrase and returns 0, or returns non-zero to decline. The manager wipes and
 * frees the string.
 */
typedef int (*ob_passphrase_callback)(ob_const_buffer id, ob_const_buffer name, char **passphrase,
                                      void *user_data);

/* Called after every step of a copy; a non-zero result stops the copy (ECANCELED). */
typedef int (*ob_progress_callback)(int64_t done, int64_t total, void *user_data);

/* What a header says; the caller zero-fills the record and may give the two buffers. */
typedef struct ob_file_info {
    uint8_t *kek_id;   /* at least ob_kek_id_max_size() bytes, or NULL */
    size_t kek_id_length;
    uint8_t *kek_name; /* at least ob_kek_name_max_size() bytes, or NULL */
    size_t kek_name_length;
    int cipher;        /* ob_cipher of the data, 0 when unknown */
    int mode;          /* 1 CBC, 2 XTS, 0 otherwise */
    int supported;     /* 1 when the data is AES (only such files open) */
    int kek_available; /* 1 when the storage holds the header's KEK id */
    int passphrase_derived; /* 1 when the header carries an Argon2 record */
    int damaged;       /* 1 for an encrypted file that cannot be read as it stands: cut short
                          before the end of its header, a header that begins with the opening
                          line but is not valid, or a valid header that is not intact (its
                          integrity hash removed, lengths or mode out of range, id or name not
                          UTF-16); its other fields are then empty */
} ob_file_info;

size_t ob_header_size(void);
size_t ob_kek_name_max_size(void);
size_t ob_kek_id_max_size(void);

/* Adds a reference to the factory and, when given, to the storage. */
ob_encrypted_file_manager *ob_encrypted_file_manager_create(ob_file_handle *factory,
                                                            ob_kek_storage *storage);
void ob_encrypted_file_manager_addref(ob_encrypted_file_manager *manager);
/* NULL is ignored. */
void ob_encrypted_file_manager_release(ob_encrypted_file_manager *manager);
ob_file_handle *ob_encrypted_file_manager_get_factory(ob_encrypted_file_manager *manager);
ob_kek_storage *ob_encrypted_file_manager_get_storage(ob_encrypted_file_manager *manager);

void ob_encrypted_file_manager_set_passphrase_callback(ob_encrypted_file_manager *manager,
                                                       ob_passphrase_callback callback,
                                                       void *user_data);

/*
 * Encrypts source into destination under the stored KEK kek_id (UTF-16LE, kek_id_length
 * bytes) with mode 1 (CBC) or 2 (XTS). A source that is already encrypted is decrypted on the
 * way, so the result is encrypted once. destination may equal source. With overwrite 0 an
 * existing destination other than the source is refused (EEXIST). 0 on success.
 */
int ob_encrypted_file_manager_encrypt(ob_encrypted_file_manager *manager, const char *source,
                                      const char *destination, int overwrite,
                                      const uint8_t *kek_id, size_t kek_id_length, int mode,
                                      ob_progress_callback progress, void *user_data);

/*
 * Encrypts source, as ob_encrypted_file_manager_encrypt, into the file name (a single name, no
 * "/") in folder, a folder handle the caller opened once (ob_file_handle_open_folder): every step
 * of the write reaches the file through that handle. With replaces NULL the name must be free and
 * is never taken from a file that appears there meanwhile (EEXIST); otherwise only the regular
 * file with the device and inode of replaces is replaced (another file there: EEXIST; none:
 * ENOENT; more than one name: EMLINK), keeping its access, and only while it still has the size,
 * modification time and change time of replaces. That file is checked when the write begins and
 * again in the step that replaces it, so a file moved to the name while the output is written
 * stays there (EEXIST), and so does what another program wrote into it since the caller took
 * replaces (ESTALE).
 */
int ob_encrypted_file_manager_encrypt_at(ob_encrypted_file_manager *manager, const char *source,
                                         ob_file_handle *folder, const char *name, const struct stat *replaces,
                                         const uint8_t *kek_id, size_t kek_id_length, int mode,
                                         ob_progress_callback progress, void *user_data);

/* Decrypts source into destination; 0 on success, also when source is a plain file (nothing
 * is written then). */
int ob_encrypted_file_manager_decrypt(ob_encrypted_file_manager *manager, const char *source,
                                      const char *destination, int overwrite,
                                      ob_progress_callback progress, void *user_data);

/* Decrypts the encrypted file open at plain (a regular file the caller opened once, left open
 * and owned by the caller) into destination, as ob_encrypted_file_manager_decrypt does: what is
 * decrypted is that very open file, whatever its path names meanwhile. source_name names it in
 * messages. */
int ob_encrypted_file_manager_decrypt_open(ob_encrypted_file_manager *manager, ob_file_handle *plain,
                                           const char *source_name, const char *destination, int overwrite,
                                           ob_progress_callback progress, void *user_data);

/* Reads the whole plain content of the encrypted file source and discards it, which checks
 * that its KEK is available (through the storage or the pass-phrase road) and, for a file with
 * an integrity hash, that the content is intact. Nothing is written. 0 on success; a plain
 * source fails with EINVAL. */
int ob_encrypted_file_manager_verify(ob_encrypted_file_manager *manager, const char *source,
                                     ob_progress_callback progress, void *user_data);

/*
 * The file that the last operation of this manager left in a folder (see
 * ob_encrypted_file_manager_outcome for what it holds), as the folder's path and the name; NULL
 * when it left none. Valid until the manager's next operation.
 */
const char *ob_encrypted_file_manager_left_behind(const ob_encrypted_file_manager *manager);

/*
 * With on non-zero, every later encryption of this manager digests the encrypted file it writes
 * while it writes it (ob_written_digest.h), so that the file need not be read again to learn what
 * it holds; with 0 (the default) none does.
 */
void ob_encrypted_file_manager_set_output_digest(ob_encrypted_file_manager *manager, int on);

/*
 * After the last operation of this manager, an encryption that succeeded with the output digest
 * on: 1 with the digest (OB_WRITTEN_DIGEST_SIZE bytes) of the file that took the destination's
 * name, as ob_written_digest.h defines it, and in st (when given) the status that file had when the
 * operation closed it; 0 when none is known. Valid until the manager's next operation.
 */
int ob_encrypted_file_manager_output_digest(ob_encrypted_file_manager *manager, uint8_t *out, struct stat *st);

/* What the last encryption or decryption left in the file system beyond its result. */
typedef struct ob_write_outcome {
    /* A file left in a folder, or NULL, and what it holds (OB_LEFT_* of ob_write_beside.h):
     *   OB_LEFT_UNFINISHED_OUTPUT  the failed run's unfinished output, which could not be removed
     *   OB_LEFT_OTHER_FILE         the file another program moved to the name during the run,
     *                              which could not be given the name back (the run fails with
     *                              EEXIST, the output holds the name): that program's data
     *   OB_LEFT_REPLACED_FILE      the old file the output replaced, which could not be removed:
     *                              its old content with its old access (the run fails with the
     *                              errno of the removal, the output holds the name) */
    const char *left_behind;
    int left_holds;
    /* The output's path when it holds its final name (also after a failure told above), or NULL. */
    const char *output;
    /* 1 when the output holds its name but its folder could not be synced, so the name is not
     * known to be on disk; the run fails with the errno of the sync. */
    int unsynced;
    /* 1 when the output holds its name but could not be given its final access (final_mode, the
     * permission bits it should have): it is readable by the user alone; the run fails with the
     * errno of that step. */
    int access_not_given;
    mode_t final_mode;
} ob_write_outcome;

/* Fills out with the record of the manager's last operation; its texts are valid until the
 * manager's next operation. Every operation begins with an empty record. */
void ob_encrypted_file_manager_outcome(const ob_encrypted_file_manager *manager, ob_write_outcome *out);

/* -1 on error, 0 when path is not an encrypted file, 1 when it is (info filled when given). */
int ob_encrypted_file_manager_get_file_info(ob_encrypted_file_manager *manager, const char *path,
                                            ob_file_info *info);
/* As get_file_info on an open handle, without the KEK-available field. */
int ob_encrypted_file_manager_get_handle_info(ob_file_handle *plain, ob_file_info *info);

/* An encrypted handle over an open stored file, or NULL; on success the handle takes over the
 * caller's reference to plain. */
ob_file_handle *ob_encrypted_file_manager_open(ob_encrypted_file_manager *manager,
                                               ob_file_handle *plain);
ob_file_handle *ob_encrypted_file_manager_open_path(ob_encrypted_file_manager *manager,
                                                    const char *path, int flags);
/* Creates a new encrypted file (O_CREAT | O_EXCL added) and returns its encrypted handle. */
ob_file_handle *ob_encrypted_file_manager_create_file(ob_encrypted_file_manager *manager,
                                                      const char *path, int flags,
                                                      mode_t permissions, const uint8_t *kek_id,
                                                      size_t kek_id_length, int mode);

#ifdef __cplusplus
}
#endif

#endif

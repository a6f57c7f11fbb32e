/*
 * The digest of a file as it is written: a file handle that passes every call on to the file it
 * wraps and digests what is written through it, so that a file just written need not be read
 * again to learn what it holds.
 *
 * The digest is SHA-256 over the file's bytes from offset OB_WRITTEN_DIGEST_HEAD to its end,
 * followed by its first OB_WRITTEN_DIGEST_HEAD bytes (all of them for a shorter file): a header
 * that is written first and completed last comes last, so that the rest is digested as it goes
 * by. It is known only when every byte past the head was written once, in order and without a
 * gap, every byte of the head at least once (the last write counts), nothing was cut, no write
 * failed, and the handle was closed: it then describes the file as its handle left it, with the
 * status the file had at that moment.
 */
#ifndef OB_WRITTEN_DIGEST_H
#define OB_WRITTEN_DIGEST_H

#include <stdint.h>
#include <sys/stat.h>

#include "ob_file_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OB_WRITTEN_DIGEST_HEAD 4096
#define OB_WRITTEN_DIGEST_SIZE 32

typedef struct ob_written_digest ob_written_digest;

/* A new record, nothing written yet (reference count 1); NULL with errno (ENOSYS when no digest
 * provider is registered, ENOMEM). */
ob_written_digest *ob_written_digest_create(void);
void ob_written_digest_addref(ob_written_digest *digest);
/* NULL is ignored. */
void ob_written_digest_release(ob_written_digest *digest);

/*
 * A handle over file that digests into digest what is written through it; it takes over the
 * caller's reference to file and holds one to digest. One file per record: a second wrap leaves
 * the digest unknown. NULL with errno on failure (file is then released).
 */
ob_file_handle *ob_written_digest_wrap(ob_written_digest *digest, ob_file_handle *file);

/* 1 with the digest in out (OB_WRITTEN_DIGEST_SIZE bytes) and the file's status when its handle
 * was closed in st (when given); 0 when the digest is not known. */
int ob_written_digest_result(ob_written_digest *digest, uint8_t *out, struct stat *st);

#ifdef __cplusplus
}
#endif

#endif

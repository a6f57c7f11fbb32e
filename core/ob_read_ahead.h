/*
 * Reading a whole file ahead of its consumer: a thread of its own reads the source from the
 * start, block after block, into a small ring of buffers, while the calling thread consumes the
 * blocks read before (writes them elsewhere). Copying a large file then reads and writes at the
 * same time; when the source is an encrypted file, its sector work and integrity hash run on
 * the reading side while the consumer stores the plain bytes.
 *
 * Without the thread (threaded 0, or when it cannot start) every block is read by the caller
 * when it asks for it, through the same calls. The source handle belongs to the reader until
 * ob_read_ahead_destroy: the caller must not use it in between.
 */
#ifndef OB_READ_AHEAD_H
#define OB_READ_AHEAD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ob_encrypted_file.h"
#include "ob_file_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes per block read ahead, and per block read by the caller itself: whole steps of the
 * sector layer, so that every block but the last one of a file ends on a sector boundary. */
#define OB_READ_AHEAD_STEP_SIZE OB_ENCRYPTED_FILE_STEP_SIZE
#define OB_READ_AHEAD_BLOCK_SIZE (4 * OB_READ_AHEAD_STEP_SIZE)

typedef struct ob_read_ahead ob_read_ahead;

/* NULL when memory is short. The reading starts at once when threaded. */
ob_read_ahead *ob_read_ahead_create(ob_file_handle *source, int threaded);

/*
 * The next block in file order: its byte count (OB_READ_AHEAD_BLOCK_SIZE when threaded, else
 * OB_READ_AHEAD_STEP_SIZE; less only for the last one) with *data pointing at its bytes, which
 * stay valid until the next call; 0 at the end of the file, after a read of length 0 there,
 * which makes an encrypted source verify its integrity hash; or -1 with errno set when a read
 * failed. After 0 or -1 every further call returns the same.
 */
ssize_t ob_read_ahead_next(ob_read_ahead *reader, const uint8_t **data);

/* Stops the reading (a read in progress ends first) and frees everything. NULL is ignored. */
void ob_read_ahead_destroy(ob_read_ahead *reader);

#ifdef __cplusplus
}
#endif

#endif

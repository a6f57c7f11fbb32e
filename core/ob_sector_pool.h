/*
 * A small pool of threads that share the sector work of one encrypted file: the sectors of a
 * step are split into chunks that the workers and the calling thread take in turn, each
 * through its own lane of the file's DEK, and one worker can meanwhile feed an earlier step's
 * stored bytes into the file's HMAC, so that the serial integrity hash overlaps the sector
 * work of the next steps.
 *
 * The pool belongs to one ob_encrypted_file and is driven by one thread at a time, the one that
 * holds the file's lock; its own lock only orders that thread and the workers.
 */
#ifndef OB_SECTOR_POOL_H
#define OB_SECTOR_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "ob_dek.h"
#include "ob_providers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ob_sector_pool ob_sector_pool;

/*
 * HMAC updates handed over and not yet ended, at most. With several, the hash goes on from one
 * step to the next without waiting for the caller, and a caller held up for a moment (its
 * processor taken, a slow write) does not hold the hash up as long as the steps it handed over
 * last.
 */
#define OB_SECTOR_POOL_HASH_DEPTH 8

/* Fills the 16-byte IV or tweak of a sector number. */
typedef void (*ob_sector_iv_fn)(const void *context, uint64_t sector, uint8_t iv[16]);

/*
 * Starts threads - 1 workers (no more than the DEK has lanes beyond lane 0) that use lanes
 * 1 and up; the caller uses lane 0. NULL when fewer than one worker could be started or
 * memory is short; the caller then does its sector work alone. The DEK must outlive the pool.
 */
ob_sector_pool *ob_sector_pool_create(ob_dek *dek, unsigned threads);
/* Stops and joins the workers, after a hash in progress has ended. NULL is ignored. */
void ob_sector_pool_destroy(ob_sector_pool *pool);
/*
 * Whether handing work to the pool pays: 0 after the caller has repeatedly waited long for
 * workers that other processes kept from running; the caller then works alone, and after a
 * while the pool is tried again.
 */
int ob_sector_pool_usable(ob_sector_pool *pool);

/*
 * Encrypts (direction OB_ENCRYPT) or decrypts count 512-byte sectors of out, sector i under
 * the IV of sector number first + i. The first in_count sectors are first copied from in (out
 * and in do not overlap); the others are processed where they are. Returns 0, or -1 when a
 * sector did not come out whole; the sectors after a failure may be left unprocessed.
 */
int ob_sector_pool_crypt(ob_sector_pool *pool, int direction, uint8_t *out, const uint8_t *in,
                         size_t in_count, size_t count, uint64_t first, ob_sector_iv_fn iv,
                         const void *iv_context);
/*
 * The same in two halves: ob_sector_pool_start hands the sectors to the workers and returns at
 * once, so that the caller can read or write meanwhile; ob_sector_pool_finish takes the
 * sectors left, waits for the others and returns as ob_sector_pool_crypt (0 when nothing was
 * started). One call at a time: every start is finished before the next, and the buffers stay
 * untouched by the caller in between.
 */
void ob_sector_pool_start(ob_sector_pool *pool, int direction, uint8_t *out, const uint8_t *in,
                          size_t in_count, size_t count, uint64_t first, ob_sector_iv_fn iv,
                          const void *iv_context);
int ob_sector_pool_finish(ob_sector_pool *pool);

/*
 * Hands length bytes to a worker, which feeds them into hmac after the updates handed over
 * before, in the order handed over; the bytes and the HMAC must stay untouched until
 * ob_sector_pool_hash_wait (or, for the bytes, until ob_sector_pool_hash_uses says they are
 * free). Up to OB_SECTOR_POOL_HASH_DEPTH updates may be pending; with that many pending, this
 * waits for the oldest to end first.
 */
void ob_sector_pool_hash_start(ob_sector_pool *pool, ob_hmac *hmac, const uint8_t *bytes,
                               size_t length);
/* Waits for every update handed over: 0 when all succeeded or none was pending, -1 when an
 * HMAC update failed. */
int ob_sector_pool_hash_wait(ob_sector_pool *pool);
/* Whether a pending update reads bytes inside [buffer, buffer + size); 0 for a NULL pool. */
int ob_sector_pool_hash_uses(ob_sector_pool *pool, const uint8_t *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif

/*
 * How many threads the core gives the sectors of one file. The data-encryption key makes one
 * lane per such thread and the sector pool runs them, so both ask here rather than each other.
 */
#ifndef OB_CRYPTO_THREADS_H
#define OB_CRYPTO_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The most threads one file's sector work uses. */
#define OB_CRYPTO_MAX_THREADS 8

/*
 * The number of threads the core uses for the sectors of one file, the calling thread
 * included: the value of the environment variable OB_CRYPTO_THREADS when it is a number from 1
 * on, else the processors this process may run on; at most OB_CRYPTO_MAX_THREADS. Read once
 * per process.
 */
unsigned ob_crypto_threads(void);
/*
 * The threads of one file's sector work, the calling thread included: ob_crypto_threads(), less
 * one from three on. That one is left to the thread that moves a file's bytes beside its sector
 * work (a copy reads its source ahead on a thread of its own), since workers that wait for work
 * poll for a while and would otherwise take its processor.
 */
unsigned ob_sector_threads(void);

#ifdef __cplusplus
}
#endif

#endif

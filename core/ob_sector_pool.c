#include "ob_sector_pool.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SECTOR 512
#define MAX_THREADS OB_DEK_MAX_LANES
/* Sectors a thread takes at a time: small enough that a thread busy with the HMAC leaves
 * enough pieces to the others, large enough that taking one costs nothing. */
#define CHUNK_SECTORS 8

struct ob_sector_pool {
    pthread_mutex_t lock;
    pthread_cond_t wake; /* workers: new work or stop */
    pthread_cond_t idle; /* caller: the sector work or the hash update has ended */
    ob_dek *dek;
    unsigned workers;
    struct ob_sector_worker {
        ob_sector_pool *pool;
        unsigned lane;
        pthread_t thread;
    } worker[MAX_THREADS - 1];
    int stop;

    /* The sector work of one call; its fields are set under the lock while no worker is in it. */
    unsigned long generation; /* increased for every call */
    int open;                 /* workers may still join the call */
    unsigned inside;          /* workers in the call */
    int direction;
    uint8_t *out;
    const uint8_t *in;
    size_t in_count;
    size_t count;
    uint64_t first;
    ob_sector_iv_fn iv;
    const void *iv_context;
    atomic_size_t next; /* next sector to take */
    atomic_int failed;

    /* The hash update handed over last. */
    int hash_posted; /* handed over and not yet taken by a worker */
    int hash_busy;   /* handed over and not yet ended */
    int hash_result;
    ob_hmac *hmac;
    const uint8_t *hash_data; /* read by the caller only, without the lock */
    size_t hash_length;
};

static pthread_once_t threads_once = PTHREAD_ONCE_INIT;
static unsigned threads_value = 1;

static void threads_init(void)
{
    long value = 0;
    const char *text = getenv("OB_CRYPTO_THREADS");
    if (text != NULL && *text != '\0') {
        char *end;
        errno = 0;
        value = strtol(text, &end, 10);
        if (errno != 0 || *end != '\0' || value < 1)
            value = 0;
    }
    if (value == 0) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            value = CPU_COUNT(&set);
        else
            value = sysconf(_SC_NPROCESSORS_ONLN);
    }
    if (value < 1)
        value = 1;
    if (value > MAX_THREADS)
        value = MAX_THREADS;
    threads_value = (unsigned)value;
}

unsigned ob_crypto_threads(void)
{
    pthread_once(&threads_once, threads_init);
    return threads_value;
}

/* Takes chunks of the current sector work until none is left or a sector failed. */
static void crypt_chunks(ob_sector_pool *pool, unsigned lane)
{
    uint8_t iv[16];
    for (;;) {
        size_t start = atomic_fetch_add_explicit(&pool->next, CHUNK_SECTORS, memory_order_relaxed);
        if (start >= pool->count)
            return;
        size_t end = start + CHUNK_SECTORS < pool->count ? start + CHUNK_SECTORS : pool->count;
        for (size_t i = start; i < end; i++) {
            if (atomic_load_explicit(&pool->failed, memory_order_relaxed))
                return;
            uint8_t *sector = pool->out + i * SECTOR;
            if (i < pool->in_count)
                memcpy(sector, pool->in + i * SECTOR, SECTOR);
            pool->iv(pool->iv_context, pool->first + i, iv);
            ssize_t done = pool->direction == OB_ENCRYPT
                               ? ob_dek_encrypt_lane(pool->dek, lane, sector, SECTOR, iv, sizeof iv)
                               : ob_dek_decrypt_lane(pool->dek, lane, sector, SECTOR, iv, sizeof iv);
            if (done != SECTOR) {
                atomic_store_explicit(&pool->failed, 1, memory_order_relaxed);
                return;
            }
        }
    }
}

static void *worker_main(void *argument)
{
    struct ob_sector_worker *self = argument;
    ob_sector_pool *pool = self->pool;
    unsigned long seen = 0;
    pthread_mutex_lock(&pool->lock);
    for (;;) {
        if (pool->stop)
            break;
        if (pool->hash_posted) {
            pool->hash_posted = 0;
            ob_hmac *hmac = pool->hmac;
            const uint8_t *bytes = pool->hash_data;
            size_t length = pool->hash_length;
            pthread_mutex_unlock(&pool->lock);
            int result = ob_hmac_update(hmac, bytes, length);
            pthread_mutex_lock(&pool->lock);
            pool->hash_result = result;
            pool->hash_busy = 0;
            pthread_cond_broadcast(&pool->idle);
            continue;
        }
        if (pool->open && pool->generation != seen) {
            seen = pool->generation;
            pool->inside++;
            pthread_mutex_unlock(&pool->lock);
            crypt_chunks(pool, self->lane);
            pthread_mutex_lock(&pool->lock);
            if (--pool->inside == 0)
                pthread_cond_broadcast(&pool->idle);
            continue;
        }
        pthread_cond_wait(&pool->wake, &pool->lock);
    }
    pthread_mutex_unlock(&pool->lock);
    return NULL;
}

ob_sector_pool *ob_sector_pool_create(ob_dek *dek, unsigned threads)
{
    unsigned lanes = ob_dek_get_lanes(dek);
    if (threads > lanes)
        threads = lanes;
    if (threads > MAX_THREADS)
        threads = MAX_THREADS;
    if (threads < 2)
        return NULL;
    ob_sector_pool *pool = calloc(1, sizeof *pool);
    if (pool == NULL)
        return NULL;
    if (pthread_mutex_init(&pool->lock, NULL) != 0) {
        free(pool);
        return NULL;
    }
    if (pthread_cond_init(&pool->wake, NULL) != 0) {
        pthread_mutex_destroy(&pool->lock);
        free(pool);
        return NULL;
    }
    if (pthread_cond_init(&pool->idle, NULL) != 0) {
        pthread_cond_destroy(&pool->wake);
        pthread_mutex_destroy(&pool->lock);
        free(pool);
        return NULL;
    }
    pool->dek = dek;
    atomic_init(&pool->next, 0);
    atomic_init(&pool->failed, 0);

    /* Workers take no signals, so that signals reach the threads the program set up for them. */
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned i = 0; i < threads - 1; i++) {
        struct ob_sector_worker *worker = &pool->worker[pool->workers];
        worker->pool = pool;
        worker->lane = i + 1;
        if (pthread_create(&worker->thread, NULL, worker_main, worker) != 0)
            break;
        pool->workers++;
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (pool->workers == 0) {
        ob_sector_pool_destroy(pool);
        return NULL;
    }
    return pool;
}

void ob_sector_pool_destroy(ob_sector_pool *pool)
{
    if (pool == NULL)
        return;
    pthread_mutex_lock(&pool->lock);
    pool->stop = 1;
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->lock);
    /* A worker ends an HMAC update it has taken before it looks at the stop flag again. */
    for (unsigned i = 0; i < pool->workers; i++)
        pthread_join(pool->worker[i].thread, NULL);
    pthread_cond_destroy(&pool->idle);
    pthread_cond_destroy(&pool->wake);
    pthread_mutex_destroy(&pool->lock);
    free(pool);
}

int ob_sector_pool_crypt(ob_sector_pool *pool, int direction, uint8_t *out, const uint8_t *in,
                         size_t in_count, size_t count, uint64_t first, ob_sector_iv_fn iv,
                         const void *iv_context)
{
    if (count == 0)
        return 0;
    pthread_mutex_lock(&pool->lock);
    pool->direction = direction;
    pool->out = out;
    pool->in = in;
    pool->in_count = in != NULL ? in_count : 0;
    pool->count = count;
    pool->first = first;
    pool->iv = iv;
    pool->iv_context = iv_context;
    atomic_store_explicit(&pool->next, 0, memory_order_relaxed);
    atomic_store_explicit(&pool->failed, 0, memory_order_relaxed);
    pool->generation++;
    pool->open = 1;
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->lock);

    crypt_chunks(pool, 0);

    /* Every chunk is taken; close the call to latecomers and wait for the chunks in progress. */
    pthread_mutex_lock(&pool->lock);
    pool->open = 0;
    while (pool->inside > 0)
        pthread_cond_wait(&pool->idle, &pool->lock);
    int failed = atomic_load_explicit(&pool->failed, memory_order_relaxed);
    pthread_mutex_unlock(&pool->lock);
    return failed ? -1 : 0;
}

void ob_sector_pool_hash_start(ob_sector_pool *pool, ob_hmac *hmac, const uint8_t *bytes,
                               size_t length)
{
    pthread_mutex_lock(&pool->lock);
    pool->hmac = hmac;
    pool->hash_data = bytes;
    pool->hash_length = length;
    pool->hash_result = 0;
    pool->hash_posted = 1;
    pool->hash_busy = 1;
    pthread_cond_signal(&pool->wake);
    pthread_mutex_unlock(&pool->lock);
}

int ob_sector_pool_hash_wait(ob_sector_pool *pool)
{
    if (pool->hash_data == NULL)
        return 0;
    pthread_mutex_lock(&pool->lock);
    while (pool->hash_busy)
        pthread_cond_wait(&pool->idle, &pool->lock);
    int result = pool->hash_result;
    pool->hash_data = NULL;
    pthread_mutex_unlock(&pool->lock);
    return result;
}

const uint8_t *ob_sector_pool_hash_bytes(const ob_sector_pool *pool)
{
    return pool != NULL ? pool->hash_data : NULL;
}

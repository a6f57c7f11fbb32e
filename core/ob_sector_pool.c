#include "ob_sector_pool.h"

#include "ob_crypto_threads.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SECTOR 512
#define MAX_THREADS OB_CRYPTO_MAX_THREADS
/* Sectors a thread takes at a time: small enough that a thread busy with the HMAC leaves
 * enough pieces to the others, large enough that taking one costs nothing. */
#define CHUNK_SECTORS 8
#define CACHE_LINE 64
/*
 * How long a thread polls for what it waits for before it blocks. Waking a blocked thread
 * costs system calls (and, in a virtual machine, interrupts between processors) that take as
 * long as the sector work of a whole step; the gap between two steps of a copy, spent reading
 * and writing, is shorter than the workers' polling, so during a copy they never block.
 */
#define WORKER_POLL_NS 300000
#define CALLER_POLL_NS 200000
/*
 * A caller that waits this long for a worker, and many times longer than its own share of the
 * sectors took, has met a worker that lost its processor to other processes; such waits soon
 * cost more than the workers save. After each one, one worker fewer takes sectors (with none
 * left the file works alone); after a number of calls without one, one more does again. That
 * number starts at RECOVER_CALLS and doubles with every stall, up to MAX_RECOVER_CALLS, so that
 * on a machine that stays busy the file does not keep trying, and paying for, a worker that
 * other processes keep from running; the bound (some 60 MiB of data) keeps a worker lost to a
 * passing load from staying lost for the rest of a large file. Workers that may not take sectors sleep instead of polling,
 * leaving their processors to the threads that work.
 */
#define STALL_NS 1000000
#define STALL_FACTOR 8
#define RECOVER_CALLS 64
#define MAX_RECOVER_CALLS 1024

/* A copy of the fields of one call, taken under the lock. */
typedef struct sector_work {
    uint32_t call;
    int direction;
    uint8_t *out;
    const uint8_t *in;
    size_t in_count;
    size_t count;
    uint64_t first;
    ob_sector_iv_fn iv;
    const void *iv_context;
} sector_work;

struct ob_sector_worker {
    struct ob_sector_pool *pool;
    unsigned lane;
    pthread_t thread;
};

struct ob_sector_pool {
    pthread_mutex_t lock;
    pthread_cond_t wake; /* workers: new work or stop */
    pthread_cond_t idle; /* caller: the sector work or the hash update has ended */
    pthread_cond_t admit; /* workers left out: more workers are allowed, or stop */
    ob_dek *dek;
    unsigned workers;
    struct ob_sector_worker worker[MAX_THREADS - 1];

    /* Under the lock. */
    int stop;
    unsigned sleepers;  /* workers blocked on wake */
    int caller_waiting; /* the caller is blocked on idle */
    /* The fields of the current call, set between calls. */
    uint32_t call;
    int direction;
    uint8_t *out;
    const uint8_t *in;
    size_t in_count;
    size_t count;
    uint64_t first;
    ob_sector_iv_fn iv;
    const void *iv_context;
    /* The HMAC updates handed over: number posted - 1 sits in hash_queue[posted % depth];
     * one worker at a time (hash_active) takes them in order. */
    struct {
        ob_hmac *hmac;
        const uint8_t *bytes;
        size_t length;
    } hash_queue[OB_SECTOR_POOL_HASH_DEPTH];
    unsigned hash_posted; /* updates handed over */
    unsigned hash_taken;  /* updates ended (the next one to take) */
    int hash_active;      /* a worker is taking updates */
    int hash_result;      /* -1 once an update failed, until the caller waits for all */

    /* Without the lock; each on a cache line of its own, so that the threads polling one do
     * not slow down those writing another. */
    /* Changes, under the lock, with every call, hand-over and the stop. */
    _Alignas(CACHE_LINE) atomic_uint activity;
    /* Updates ended, written under the lock. */
    _Alignas(CACHE_LINE) atomic_uint hash_done;
    /* A worker takes sectors by advancing the claim word, which holds the call's number in its
     * high half and the next sector in its low half, so a worker that comes late cannot take
     * sectors of a later call with the fields of an earlier one. */
    _Alignas(CACHE_LINE) atomic_uint_fast64_t claim;
    /* Sectors of the current call done or given up. */
    _Alignas(CACHE_LINE) atomic_size_t finished;
    _Alignas(CACHE_LINE) atomic_int failed;

    /* Workers with a lane up to this number take sectors (the others only hash). */
    _Alignas(CACHE_LINE) atomic_uint allowed;

    /* The caller's own. */
    unsigned calm_calls;    /* calls since the last stall */
    unsigned recover_calls; /* calm calls after which one more worker is allowed */
    int64_t own_ns;         /* how long the caller's own share of a recent call took */
    sector_work current;    /* the call started and not yet finished */
    int started;            /* a call is started and not yet finished */
};

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* Polls until the unsigned word differs from value or the time is up; 1 when it differs. */
static int poll_change(atomic_uint *word, unsigned value, int64_t limit_ns)
{
    int64_t deadline = 0;
    for (unsigned i = 1;; i++) {
        if (atomic_load_explicit(word, memory_order_relaxed) != value)
            return 1;
        cpu_relax();
        if (i % 64 == 0) {
            int64_t now = now_ns();
            if (deadline == 0)
                deadline = now + limit_ns;
            else if (now >= deadline)
                return 0;
        }
    }
}

static sector_work current_work(const ob_sector_pool *pool)
{
    sector_work work = { pool->call,  pool->direction, pool->out, pool->in, pool->in_count,
                         pool->count, pool->first,     pool->iv,  pool->iv_context };
    return work;
}

/* Takes chunks of the call's sectors until none is left; after a failed sector the rest are
 * given up. Sectors taken always count as finished, processed or not. Returns the number of
 * sectors taken. */
static size_t crypt_chunks(ob_sector_pool *pool, const sector_work *work, unsigned lane)
{
    uint8_t iv[16];
    size_t taken_here = 0;
    uint_fast64_t word = atomic_load_explicit(&pool->claim, memory_order_relaxed);
    for (;;) {
        uint32_t next = (uint32_t)word;
        if ((uint32_t)(word >> 32) != work->call || next >= work->count)
            return taken_here;
        size_t end = next + CHUNK_SECTORS < work->count ? next + CHUNK_SECTORS : work->count;
        if (!atomic_compare_exchange_weak_explicit(&pool->claim, &word,
                                                   ((uint_fast64_t)work->call << 32) | end,
                                                   memory_order_relaxed, memory_order_relaxed))
            continue;
        int given_up = atomic_load_explicit(&pool->failed, memory_order_relaxed);
        for (size_t i = next; i < end && !given_up; i++) {
            uint8_t *sector = work->out + i * SECTOR;
            if (i < work->in_count)
                memcpy(sector, work->in + i * SECTOR, SECTOR);
            work->iv(work->iv_context, work->first + i, iv);
            ssize_t done = work->direction == OB_ENCRYPT
                               ? ob_dek_encrypt_lane(pool->dek, lane, sector, SECTOR, iv, sizeof iv)
                               : ob_dek_decrypt_lane(pool->dek, lane, sector, SECTOR, iv, sizeof iv);
            if (done != SECTOR) {
                atomic_store_explicit(&pool->failed, 1, memory_order_relaxed);
                given_up = 1;
            }
        }
        /* Release: the caller reads the sectors once all of them have finished. */
        size_t taken = end - next;
        taken_here += taken;
        if (atomic_fetch_add_explicit(&pool->finished, taken, memory_order_acq_rel) + taken
            == work->count) {
            pthread_mutex_lock(&pool->lock);
            if (pool->caller_waiting)
                pthread_cond_broadcast(&pool->idle);
            pthread_mutex_unlock(&pool->lock);
        }
        word = atomic_load_explicit(&pool->claim, memory_order_relaxed);
    }
}

static void *worker_main(void *argument)
{
    struct ob_sector_worker *self = argument;
    ob_sector_pool *pool = self->pool;
    uint32_t seen = 0;
    /* Named from inside: naming another thread opens a file under /proc, which costs as much as
     * starting the thread. */
    pthread_setname_np(pthread_self(), "ob-sectors");
    pthread_mutex_lock(&pool->lock);
    for (;;) {
        if (pool->stop)
            break;
        /* Left out: sleep until allowed again. Lane 1 always stays, for the hash. */
        if (self->lane > 1
            && self->lane > atomic_load_explicit(&pool->allowed, memory_order_relaxed)) {
            pthread_cond_wait(&pool->admit, &pool->lock);
            continue;
        }
        if (!pool->hash_active && pool->hash_taken != pool->hash_posted) {
            /* This worker feeds the updates in order until none is left. */
            pool->hash_active = 1;
            while (pool->hash_taken != pool->hash_posted) {
                unsigned slot = pool->hash_taken % OB_SECTOR_POOL_HASH_DEPTH;
                ob_hmac *hmac = pool->hash_queue[slot].hmac;
                const uint8_t *bytes = pool->hash_queue[slot].bytes;
                size_t length = pool->hash_queue[slot].length;
                pthread_mutex_unlock(&pool->lock);
                int result = ob_hmac_update(hmac, bytes, length);
                pthread_mutex_lock(&pool->lock);
                if (result != 0)
                    pool->hash_result = -1;
                pool->hash_taken++;
                atomic_store_explicit(&pool->hash_done, pool->hash_taken, memory_order_release);
                if (pool->caller_waiting)
                    pthread_cond_broadcast(&pool->idle);
            }
            pool->hash_active = 0;
            continue;
        }
        if (pool->call != seen) {
            seen = pool->call;
            if (self->lane > atomic_load_explicit(&pool->allowed, memory_order_relaxed))
                continue;
            sector_work work = current_work(pool);
            pthread_mutex_unlock(&pool->lock);
            crypt_chunks(pool, &work, self->lane);
            pthread_mutex_lock(&pool->lock);
            continue;
        }
        /* Nothing to do: poll for a while, then block. */
        unsigned activity = atomic_load_explicit(&pool->activity, memory_order_relaxed);
        pthread_mutex_unlock(&pool->lock);
        poll_change(&pool->activity, activity, WORKER_POLL_NS);
        pthread_mutex_lock(&pool->lock);
        if (atomic_load_explicit(&pool->activity, memory_order_relaxed) == activity) {
            pool->sleepers++;
            pthread_cond_wait(&pool->wake, &pool->lock);
            pool->sleepers--;
        }
    }
    pthread_mutex_unlock(&pool->lock);
    return NULL;
}

/* Under the lock: tells the workers that something changed. */
static void announce(ob_sector_pool *pool)
{
    atomic_fetch_add_explicit(&pool->activity, 1, memory_order_relaxed);
    if (pool->sleepers > 0)
        pthread_cond_broadcast(&pool->wake);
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
    /* Zeroed, aligned to a cache line for the fields that sit on lines of their own. */
    ob_sector_pool *pool = aligned_alloc(CACHE_LINE, sizeof *pool);
    if (pool == NULL)
        return NULL;
    memset(pool, 0, sizeof *pool);
    /* The workers all take the lock at once when a call starts, each for a few instructions:
     * a lock that spins a little before it sleeps spares them the system calls. */
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    int initialised = pthread_mutex_init(&pool->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (initialised != 0) {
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
    if (pthread_cond_init(&pool->admit, NULL) != 0) {
        pthread_cond_destroy(&pool->idle);
        pthread_cond_destroy(&pool->wake);
        pthread_mutex_destroy(&pool->lock);
        free(pool);
        return NULL;
    }
    pool->recover_calls = RECOVER_CALLS;
    pool->dek = dek;
    /* Set before the workers start: a worker above it would sleep as left out. */
    atomic_init(&pool->allowed, threads - 1);
    atomic_init(&pool->activity, 0);
    atomic_init(&pool->hash_done, 0);
    atomic_init(&pool->claim, 0);
    atomic_init(&pool->finished, 0);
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
    atomic_store_explicit(&pool->allowed, pool->workers, memory_order_relaxed);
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
    announce(pool);
    pthread_cond_broadcast(&pool->admit);
    pthread_mutex_unlock(&pool->lock);
    /* A worker ends an HMAC update it has taken before it looks at the stop flag again. */
    for (unsigned i = 0; i < pool->workers; i++)
        pthread_join(pool->worker[i].thread, NULL);
    pthread_cond_destroy(&pool->admit);
    pthread_cond_destroy(&pool->idle);
    pthread_cond_destroy(&pool->wake);
    pthread_mutex_destroy(&pool->lock);
    free(pool);
}

/* Counts a call that did or did not stall, and sets the workers allowed to take sectors. */
static void account(ob_sector_pool *pool, int stalled)
{
    unsigned allowed = atomic_load_explicit(&pool->allowed, memory_order_relaxed);
    if (stalled) {
        pool->calm_calls = 0;
        if (pool->recover_calls < MAX_RECOVER_CALLS)
            pool->recover_calls *= 2;
        if (allowed > 0)
            atomic_store_explicit(&pool->allowed, allowed - 1, memory_order_relaxed);
    } else if (++pool->calm_calls >= pool->recover_calls) {
        pool->calm_calls = 0;
        if (allowed < pool->workers) {
            /* Under the lock, so that a worker about to sleep for being left out sees it. */
            pthread_mutex_lock(&pool->lock);
            atomic_store_explicit(&pool->allowed, allowed + 1, memory_order_relaxed);
            pthread_cond_broadcast(&pool->admit);
            pthread_mutex_unlock(&pool->lock);
        }
    }
}

int ob_sector_pool_usable(ob_sector_pool *pool)
{
    if (atomic_load_explicit(&pool->allowed, memory_order_relaxed) > 0)
        return 1;
    /* Working alone counts as calm: after a while, one worker tries again. */
    account(pool, 0);
    return atomic_load_explicit(&pool->allowed, memory_order_relaxed) > 0;
}

/* The caller waits until the finished sectors reach count or, with hash set, until no more
 * than hash_left HMAC updates are still pending; then counts the call as stalled or calm. */
static void caller_wait(ob_sector_pool *pool, size_t count, int hash, unsigned hash_left)
{
#define DONE()                                                                                     \
    (hash ? pool->hash_posted - atomic_load_explicit(&pool->hash_done, memory_order_acquire)      \
                <= hash_left                                                                       \
          : atomic_load_explicit(&pool->finished, memory_order_acquire) == count)
    int64_t started = 0;
    int stalled = 0;
    for (unsigned i = 1; !DONE(); i++) {
        cpu_relax();
        if (i % 64 == 0) {
            int64_t now = now_ns();
            if (started == 0) {
                started = now;
            } else if (now - started >= CALLER_POLL_NS) {
                pthread_mutex_lock(&pool->lock);
                pool->caller_waiting = 1;
                while (!DONE())
                    pthread_cond_wait(&pool->idle, &pool->lock);
                pool->caller_waiting = 0;
                pthread_mutex_unlock(&pool->lock);
                int64_t waited = now_ns() - started;
                stalled = waited >= STALL_NS && waited >= STALL_FACTOR * pool->own_ns;
                break;
            }
        }
    }
#undef DONE
    account(pool, stalled);
}

void ob_sector_pool_start(ob_sector_pool *pool, int direction, uint8_t *out, const uint8_t *in,
                          size_t in_count, size_t count, uint64_t first, ob_sector_iv_fn iv,
                          const void *iv_context)
{
    if (count == 0)
        return;
    pthread_mutex_lock(&pool->lock);
    pool->call++;
    if (pool->call == 0) /* 0 is the number the workers start with as seen */
        pool->call = 1;
    pool->direction = direction;
    pool->out = out;
    pool->in = in;
    pool->in_count = in != NULL ? in_count : 0;
    pool->count = count;
    pool->first = first;
    pool->iv = iv;
    pool->iv_context = iv_context;
    atomic_store_explicit(&pool->finished, 0, memory_order_relaxed);
    atomic_store_explicit(&pool->failed, 0, memory_order_relaxed);
    atomic_store_explicit(&pool->claim, (uint_fast64_t)pool->call << 32, memory_order_relaxed);
    pool->current = current_work(pool);
    pool->started = 1;
    announce(pool);
    pthread_mutex_unlock(&pool->lock);
}

int ob_sector_pool_finish(ob_sector_pool *pool)
{
    if (!pool->started)
        return 0;
    pool->started = 0;
    int64_t own_start = now_ns();
    if (crypt_chunks(pool, &pool->current, 0) > 0)
        pool->own_ns = now_ns() - own_start;
    /* Every chunk is taken; wait for those still in the workers' hands. */
    caller_wait(pool, pool->current.count, 0, 0);
    return atomic_load_explicit(&pool->failed, memory_order_relaxed) ? -1 : 0;
}

int ob_sector_pool_crypt(ob_sector_pool *pool, int direction, uint8_t *out, const uint8_t *in,
                         size_t in_count, size_t count, uint64_t first, ob_sector_iv_fn iv,
                         const void *iv_context)
{
    ob_sector_pool_start(pool, direction, out, in, in_count, count, first, iv, iv_context);
    return ob_sector_pool_finish(pool);
}

void ob_sector_pool_hash_start(ob_sector_pool *pool, ob_hmac *hmac, const uint8_t *bytes,
                               size_t length)
{
    /* hash_posted changes only here, on the caller's thread. */
    if (pool->hash_posted - atomic_load_explicit(&pool->hash_done, memory_order_acquire)
        >= OB_SECTOR_POOL_HASH_DEPTH)
        caller_wait(pool, 0, 1, OB_SECTOR_POOL_HASH_DEPTH - 1);
    pthread_mutex_lock(&pool->lock);
    unsigned slot = pool->hash_posted % OB_SECTOR_POOL_HASH_DEPTH;
    pool->hash_queue[slot].hmac = hmac;
    pool->hash_queue[slot].bytes = bytes;
    pool->hash_queue[slot].length = length;
    pool->hash_posted++;
    announce(pool);
    pthread_mutex_unlock(&pool->lock);
}

int ob_sector_pool_hash_wait(ob_sector_pool *pool)
{
    if (pool->hash_posted == atomic_load_explicit(&pool->hash_done, memory_order_acquire)
        && pool->hash_result == 0)
        return 0;
    caller_wait(pool, 0, 1, 0);
    /* Written under the lock before hash_done; read after its acquire. */
    pthread_mutex_lock(&pool->lock);
    int result = pool->hash_result;
    pool->hash_result = 0;
    pthread_mutex_unlock(&pool->lock);
    return result;
}

int ob_sector_pool_hash_uses(ob_sector_pool *pool, const uint8_t *buffer, size_t size)
{
    if (pool == NULL)
        return 0;
    int uses = 0;
    pthread_mutex_lock(&pool->lock);
    for (unsigned n = pool->hash_taken; n != pool->hash_posted && !uses; n++) {
        unsigned slot = n % OB_SECTOR_POOL_HASH_DEPTH;
        const uint8_t *bytes = pool->hash_queue[slot].bytes;
        uses = bytes < buffer + size && bytes + pool->hash_queue[slot].length > buffer;
    }
    pthread_mutex_unlock(&pool->lock);
    return uses;
}

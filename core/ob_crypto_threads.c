/*
 * Decides once per process how many threads one file's sector work may use, from OB_CRYPTO_THREADS
 * or else the processor count, kept between 1 and OB_CRYPTO_MAX_THREADS. The sector thread count
 * is derived from that value.
 */
#include "ob_crypto_threads.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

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
        /* A value such as "4x", "0" or "-2" is discarded, and the processor count is used instead. */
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
    if (value > OB_CRYPTO_MAX_THREADS)
        value = OB_CRYPTO_MAX_THREADS;
    threads_value = (unsigned)value;
}

unsigned ob_crypto_threads(void)
{
    /* errno is restored, so the one-time setup cannot change the caller's errno. */
    int saved_errno = errno;
    pthread_once(&threads_once, threads_init);
    errno = saved_errno;
    return threads_value;
}

unsigned ob_sector_threads(void)
{
    unsigned threads = ob_crypto_threads();
    /* 8 gives 7 and 3 gives 2, while 2 and 1 stay as they are. */
    return threads >= 3 ? threads - 1 : threads;
}

/*
 * Random bytes from Botan's system generator (the operating system's generator), one handle
 * for the whole process, created on first use and never released.
 */
#include "botan_private.h"
#include "ob_providers.h"

#include <errno.h>
#include <pthread.h>

static pthread_once_t rng_once = PTHREAD_ONCE_INIT;
static botan_rng_t rng;
static int rng_init_result;

static void rng_init(void)
{
    rng_init_result = botan_rng_init(&rng, NULL);
    if (rng_init_result != 0)
        rng = NULL;
}

static int generate_bytes(uint8_t *out, size_t length)
{
    if (out == NULL && length > 0) {
        errno = EINVAL;
        return 1;
    }
    pthread_once(&rng_once, rng_init);
    if (rng == NULL) {
        ob_botan_set_errno(rng_init_result);
        return rng_init_result != 0 ? rng_init_result : 1;
    }
    int result = botan_rng_get(rng, out, length);
    if (result != 0)
        ob_botan_set_errno(result);
    return result;
}

const ob_random_generator_provider ob_botan_random_generator_provider = {
    generate_bytes,
};

/*
 * Rebuilding a file's key on a thread of its own, so that the caller can stop waiting for it.
 * Argon2 cannot be interrupted once it runs; a stopped caller leaves it to finish on its thread,
 * which then wipes and frees what it made. One such derivation runs at a time in a process, so
 * stopped attempts never pile up their memory.
 */
#include "ob_kek_derive.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ob_utils.h"

/* How often a waiting caller asks whether to stop, in milliseconds. */
#define STOP_POLL_MS 50

typedef struct derive_job {
    char *passphrase; /* own copy, wiped */
    uint8_t *id;
    size_t id_length;
    uint8_t *name;
    size_t name_length;
    int cipher;
    ob_kek_extension *extension; /* own copy until the params take it */
    ob_kek_params params;
    int result;
    int error;
    int done;      /* under job_lock */
    int abandoned; /* under job_lock */
} derive_job;

static pthread_mutex_t job_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t job_changed;
static pthread_once_t job_once = PTHREAD_ONCE_INIT;
static int job_running; /* a derivation thread runs, abandoned or not; under job_lock */

static void init_condition(void)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&job_changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

/* Waits on job_changed (job_lock held) for at most one poll interval. */
static void wait_a_moment(void)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += STOP_POLL_MS * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&job_changed, &job_lock, &until);
}

/* Asks stop without holding job_lock (the callback may take its time). */
static int asks_to_stop(ob_kek_derive_stop stop, void *user_data)
{
    if (stop == NULL)
        return 0;
    pthread_mutex_unlock(&job_lock);
    int result = stop(user_data);
    pthread_mutex_lock(&job_lock);
    return result != 0;
}

static void wipe_passphrase(derive_job *job)
{
    if (job->passphrase == NULL)
        return;
    size_t length = strlen(job->passphrase);
    ob_wipe(job->passphrase, length, 0, length);
    free(job->passphrase);
    job->passphrase = NULL;
}

static void job_free(derive_job *job)
{
    wipe_passphrase(job);
    free(job->id);
    free(job->name);
    ob_kek_extension_free(job->extension);
    ob_kek_params_clear(&job->params);
    free(job);
}

static int copy_into(ob_const_buffer source, uint8_t **out, size_t *length)
{
    *length = source.size;
    if (source.size == 0)
        return 0;
    *out = malloc(source.size);
    if (*out == NULL)
        return 1;
    memcpy(*out, source.data, source.size);
    return 0;
}

static derive_job *job_create(const char *passphrase, ob_const_buffer id, ob_const_buffer name, int cipher,
                              const ob_kek_extension *extension)
{
    derive_job *job = calloc(1, sizeof *job);
    if (job == NULL)
        return NULL;
    job->cipher = cipher;
    job->passphrase = strdup(passphrase);
    job->extension = ob_kek_extension_copy(extension);
    if (job->passphrase == NULL || job->extension == NULL || copy_into(id, &job->id, &job->id_length) != 0
        || copy_into(name, &job->name, &job->name_length) != 0) {
        job_free(job);
        return NULL;
    }
    return job;
}

static void *run_job(void *argument)
{
    derive_job *job = argument;
    ob_const_buffer id = { job->id, job->id_length };
    ob_const_buffer name = { job->name, job->name_length };
    int result = ob_kek_derive_from_extension(job->passphrase, id, name, job->cipher, job->extension,
                                              &job->params);
    int error = errno;
    if (result == 0)
        job->extension = NULL; /* the params own it now */
    wipe_passphrase(job);
    pthread_mutex_lock(&job_lock);
    job->result = result;
    job->error = error;
    job->done = 1;
    job_running = 0;
    int abandoned = job->abandoned;
    pthread_cond_broadcast(&job_changed);
    pthread_mutex_unlock(&job_lock);
    /* A caller that still waits owns the job from here; an abandoned one is freed here. */
    if (abandoned)
        job_free(job);
    return NULL;
}

int ob_kek_derive_from_extension_stoppable(const char *passphrase, ob_const_buffer id, ob_const_buffer name,
                                           int cipher, ob_kek_extension *extension, ob_kek_params *out,
                                           ob_kek_derive_stop stop, void *user_data)
{
    if (extension == NULL || extension->type != OB_KEK_EXTENSION_ARGON2 || out == NULL || passphrase == NULL
        || (id.data == NULL && id.size > 0) || (name.data == NULL && name.size > 0)) {
        errno = EINVAL;
        return 1;
    }
    pthread_once(&job_once, init_condition);

    /* Wait for an earlier, abandoned derivation to end, and take the turn. */
    pthread_mutex_lock(&job_lock);
    for (;;) {
        if (asks_to_stop(stop, user_data)) {
            pthread_mutex_unlock(&job_lock);
            errno = ECANCELED;
            return 1;
        }
        if (!job_running)
            break;
        wait_a_moment();
    }
    job_running = 1;
    pthread_mutex_unlock(&job_lock);

    derive_job *job = job_create(passphrase, id, name, cipher, extension);
    if (job == NULL) {
        pthread_mutex_lock(&job_lock);
        job_running = 0;
        pthread_cond_broadcast(&job_changed);
        pthread_mutex_unlock(&job_lock);
        errno = ENOMEM;
        return 1;
    }
    pthread_t thread;
    memset(&thread, 0, sizeof thread);
    int threaded = pthread_create(&thread, NULL, run_job, job) == 0;
    if (!threaded)
        run_job(job); /* no thread to spare: derive here, without stopping */

    pthread_mutex_lock(&job_lock);
    while (!job->done) {
        if (asks_to_stop(stop, user_data) && !job->done) {
            job->abandoned = 1;
            pthread_mutex_unlock(&job_lock);
            pthread_detach(thread);
            errno = ECANCELED;
            return 1;
        }
        if (!job->done)
            wait_a_moment();
    }
    pthread_mutex_unlock(&job_lock);
    if (threaded)
        pthread_join(thread, NULL);

    if (job->result != 0) {
        int error = job->error;
        job_free(job);
        errno = error;
        return 1;
    }
    /* The params hold an equal copy of the extension; like ob_kek_derive_from_extension, the
     * call takes the caller's. */
    *out = job->params;
    memset(&job->params, 0, sizeof job->params);
    job_free(job);
    ob_kek_extension_free(extension);
    return 0;
}

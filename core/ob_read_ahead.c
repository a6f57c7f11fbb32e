#include "ob_read_ahead.h"

#include "ob_buffers.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#define BLOCK OB_READ_AHEAD_BLOCK_SIZE
/* Blocks in the ring: the consumer's block, and enough read ahead that neither side waits for
 * the other's slower moments. */
#define SLOTS 8
/* A reader waiting for room is woken once this many slots are free, not at each one: every
 * wake-up costs the consumer a system call. The consumer only ever waits with every slot free,
 * so the two never wait for each other. */
#define WAKE_FREE 4
/* The same the other way round: a consumer waiting for data is woken once this many blocks are
 * read (or the reading has ended). When the source is an encrypted file, the reader is the
 * thread that drives its sector work and hash, and a system call to wake the consumer after
 * every block is time those wait for; the consumer then writes several blocks in a row. */
#define WAKE_READY 4

struct ob_read_ahead {
    ob_file_handle *source;
    uint8_t *buffers; /* SLOTS blocks, mapped (one step from the heap when not threaded) */
    size_t buffers_size; /* of the mapping; 0 for the heap */
    int threaded;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t room; /* reader: a slot was freed, or stop */
    pthread_cond_t data; /* consumer: a block was read, or the end */

    /* Under the lock when threaded. */
    unsigned head;        /* slot of the oldest block not yet released */
    unsigned used;        /* blocks read and not yet released, the consumer's included */
    int handed;           /* the block at head is the consumer's */
    size_t count[SLOTS];  /* bytes of each block */
    int ended;            /* the reader has stopped: end of file or error */
    int end_result;       /* 0 at the end of the file, -1 after a failed read */
    int end_errno;
    int stop;
    int reader_waiting;
    int consumer_waiting;

    /* The reader's own (or the caller's, when not threaded). */
    int64_t offset;
};

/* Fills a block of size bytes from the source at offset until it is full or the source ends:
 * the count, or -1. A count of 0 means the end; there a read of length 0 follows, since it
 * makes an encrypted source verify its integrity hash, and its failure makes the count -1. */
static ssize_t fill(ob_file_handle *source, uint8_t *block, size_t size, int64_t offset)
{
    size_t filled = 0;
    while (filled < size) {
        ssize_t count = ob_file_handle_read(source, block + filled, size - filled,
                                            (off_t)(offset + (int64_t)filled));
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        filled += (size_t)count;
    }
    if (filled == 0 && ob_file_handle_read(source, block, 0, (off_t)offset) < 0)
        return -1;
    return (ssize_t)filled;
}

static void *reader_main(void *argument)
{
    ob_read_ahead *reader = argument;
    /* Named from inside: naming another thread opens a file under /proc. */
    pthread_setname_np(pthread_self(), "ob-read-ahead");
    pthread_mutex_lock(&reader->lock);
    for (;;) {
        while (!reader->stop && reader->used == SLOTS) {
            reader->reader_waiting = 1;
            pthread_cond_wait(&reader->room, &reader->lock);
            reader->reader_waiting = 0;
        }
        if (reader->stop)
            break;
        unsigned slot = (reader->head + reader->used) % SLOTS;
        pthread_mutex_unlock(&reader->lock);
        /* The slot is free: the consumer touches only slots from head to head + used. */
        uint8_t *block = reader->buffers + (size_t)slot * BLOCK;
        ssize_t count = fill(reader->source, block, BLOCK, reader->offset);
        int error = errno;
        pthread_mutex_lock(&reader->lock);
        if (count > 0) {
            reader->count[slot] = (size_t)count;
            reader->used++;
            reader->offset += count;
        } else {
            reader->ended = 1;
            reader->end_result = count < 0 ? -1 : 0;
            reader->end_errno = error;
        }
        if (reader->consumer_waiting && (reader->used >= WAKE_READY || reader->ended))
            pthread_cond_signal(&reader->data);
        if (reader->ended)
            break;
    }
    pthread_mutex_unlock(&reader->lock);
    return NULL;
}

ob_read_ahead *ob_read_ahead_create(ob_file_handle *source, int threaded)
{
    ob_read_ahead *reader = calloc(1, sizeof *reader);
    if (reader == NULL)
        return NULL;
    reader->source = source;
    /* The ring of a thread that reads ahead comes with its pages; a single step comes from the
     * heap. */
    reader->buffers_size = threaded ? (size_t)SLOTS * BLOCK : 0;
    reader->buffers = threaded ? ob_buffers_map(reader->buffers_size)
                               : malloc(OB_READ_AHEAD_STEP_SIZE);
    if (reader->buffers == NULL) {
        free(reader);
        return NULL;
    }
    /* Without the thread (or when it cannot start) the caller reads into the first step. */
    if (!threaded)
        return reader;
    if (pthread_mutex_init(&reader->lock, NULL) != 0)
        return reader;
    if (pthread_cond_init(&reader->room, NULL) != 0) {
        pthread_mutex_destroy(&reader->lock);
        return reader;
    }
    if (pthread_cond_init(&reader->data, NULL) != 0) {
        pthread_cond_destroy(&reader->room);
        pthread_mutex_destroy(&reader->lock);
        return reader;
    }
    /* The reader takes no signals, so that they reach the threads the program set up for them. */
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int started = pthread_create(&reader->thread, NULL, reader_main, reader);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (started != 0) {
        pthread_cond_destroy(&reader->data);
        pthread_cond_destroy(&reader->room);
        pthread_mutex_destroy(&reader->lock);
        return reader;
    }
    reader->threaded = 1;
    return reader;
}

ssize_t ob_read_ahead_next(ob_read_ahead *reader, const uint8_t **data)
{
    if (!reader->threaded) {
        if (reader->ended) {
            errno = reader->end_errno;
            return reader->end_result;
        }
        ssize_t count =
            fill(reader->source, reader->buffers, OB_READ_AHEAD_STEP_SIZE, reader->offset);
        if (count <= 0) {
            reader->ended = 1;
            reader->end_result = count < 0 ? -1 : 0;
            reader->end_errno = errno;
            return count;
        }
        reader->offset += count;
        *data = reader->buffers;
        return count;
    }
    pthread_mutex_lock(&reader->lock);
    if (reader->handed) {
        reader->handed = 0;
        reader->head = (reader->head + 1) % SLOTS;
        reader->used--;
        if (reader->reader_waiting && SLOTS - reader->used >= WAKE_FREE)
            pthread_cond_signal(&reader->room);
    }
    while (reader->used == 0 && !reader->ended) {
        reader->consumer_waiting = 1;
        pthread_cond_wait(&reader->data, &reader->lock);
        reader->consumer_waiting = 0;
    }
    ssize_t result;
    if (reader->used > 0) {
        reader->handed = 1;
        *data = reader->buffers + (size_t)reader->head * BLOCK;
        result = (ssize_t)reader->count[reader->head];
    } else {
        errno = reader->end_errno;
        result = reader->end_result;
    }
    pthread_mutex_unlock(&reader->lock);
    return result;
}

void ob_read_ahead_destroy(ob_read_ahead *reader)
{
    if (reader == NULL)
        return;
    if (reader->threaded) {
        pthread_mutex_lock(&reader->lock);
        reader->stop = 1;
        pthread_cond_signal(&reader->room);
        pthread_mutex_unlock(&reader->lock);
        pthread_join(reader->thread, NULL);
        pthread_cond_destroy(&reader->data);
        pthread_cond_destroy(&reader->room);
        pthread_mutex_destroy(&reader->lock);
    }
    if (reader->buffers_size > 0)
        ob_buffers_unmap(reader->buffers, reader->buffers_size);
    else
        free(reader->buffers);
    free(reader);
}

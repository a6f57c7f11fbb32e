#include "ob_encrypted_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ob_buffers.h"
#include "ob_endian.h"
#include "ob_logger.h"

OB_LOG_CATEGORY("EncryptedFile")

#define SECTOR OB_SECTOR_SIZE
/* Steps of fewer sectors are done by the calling thread alone: handing them over costs more
 * than it saves. */
#define POOL_MIN_SECTORS 16
/* Work buffers beside the file's own: with the file's own one for the step and one more for a
 * read step, and one for each HMAC update the pool may hold pending. */
#define SPARE_BUFFERS (OB_SECTOR_POOL_HASH_DEPTH + 1)
#define SPARE_BUFFERS_SIZE (SPARE_BUFFERS * (size_t)OB_ENCRYPTED_FILE_BUFFER_SIZE)
/* Sectors the pool works on while the caller reads or stores the piece before. */
#define POOL_PIECE_SECTORS 128

/* Source of the zero bytes that growing a file writes. */
static const uint8_t zero_bytes[OB_ENCRYPTED_FILE_STEP_SIZE];

static int64_t round_down(int64_t v)
{
    return v - v % SECTOR;
}

static int64_t round_up(int64_t v)
{
    return round_down(v + SECTOR - 1);
}

/* XTS: the tweak is the sector number, little-endian, in the first 8 bytes. */
static void iv_rule_xts(const ob_encrypted_file *file, uint64_t sector, uint8_t iv[16])
{
    (void)file;
    ob_store_le64(iv, sector);
    memset(iv + 8, 0, 8);
}

/* CBC: the header's base IV with its first 8 bytes (little-endian) advanced by the sector. */
static void iv_rule_cbc(const ob_encrypted_file *file, uint64_t sector, uint8_t iv[16])
{
    const uint8_t *base = file->header->bytes + OB_HEADER_OFFSET_IV;
    ob_store_le64(iv, ob_load_le64(base) + sector);
    memcpy(iv + 8, base + 8, 8);
}

static void pool_iv_rule(const void *context, uint64_t sector, uint8_t iv[16])
{
    const ob_encrypted_file *file = context;
    file->iv_rule(file, sector, iv);
}

ob_encrypted_file *ob_encrypted_file_create(ob_encrypted_file_header *header, ob_dek *dek,
                                            dev_t st_dev, ino_t st_ino, int hash_mode)
{
    if (header == NULL || dek == NULL) {
        errno = EINVAL;
        return NULL;
    }
    ob_encrypted_file_iv_rule rule;
    int mode = ob_encrypted_file_header_get_mode(header);
    switch (mode) {
    case OB_MODE_CBC:
        rule = iv_rule_cbc;
        break;
    case OB_MODE_XTS:
        rule = iv_rule_xts;
        break;
    default:
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid mode: %d", mode);
        errno = EINVAL;
        return NULL;
    }
    ob_encrypted_file *file = calloc(1, sizeof *file);
    if (file == NULL)
        return NULL;
    file->iv_rule = rule;
    file->header = header;
    file->dek = dek;
    file->st_dev = st_dev;
    file->st_ino = st_ino;
    atomic_init(&file->refcount, 1);
    if (pthread_mutex_init(&file->lock, NULL) != 0) {
        free(file);
        errno = ENOMEM;
        return NULL;
    }
    if (ob_encrypted_file_hash_init(file, hash_mode) != 0) {
        int saved = errno;
        ob_hmac_destroy(file->hmac);
        pthread_mutex_destroy(&file->lock);
        free(file);
        errno = saved;
        return NULL;
    }
    return file;
}

void ob_encrypted_file_addref(ob_encrypted_file *file)
{
    if (file != NULL)
        atomic_fetch_add(&file->refcount, 1);
}

void ob_encrypted_file_destroy(ob_encrypted_file *file)
{
    if (file == NULL)
        return;
    /* The workers end first: one may still be feeding the HMAC from a work buffer. */
    ob_sector_pool_destroy(file->pool);
    ob_buffers_unmap(file->spare_buffers, SPARE_BUFFERS_SIZE);
    ob_encrypted_file_header_destroy(file->header);
    ob_hmac_destroy(file->hmac);
    ob_dek_destroy(file->dek);
    pthread_mutex_destroy(&file->lock);
    free(file);
}

static void log_crypt_failure(int direction)
{
    ob_log(OB_LOGGER(), OB_LOG_ERROR,
           direction == OB_ENCRYPT ? "ob_dek_encrypt failed" : "ob_dek_decrypt failed");
    errno = EIO;
}

/*
 * Encrypts or decrypts count sectors in place in a work buffer, starting at buffer offset
 * position with sector number first. Each sector is one complete cipher operation under its
 * own IV or tweak.
 */
static int crypt_sectors(ob_encrypted_file *file, uint8_t *work, size_t position, uint64_t first,
                         size_t count, int direction)
{
    for (size_t i = 0; i < count; i++) {
        uint8_t *sector = work + position + i * SECTOR;
        file->iv_rule(file, first + i, file->iv);
        ssize_t done;
        if (direction == OB_ENCRYPT)
            done = ob_dek_encrypt(file->dek, sector, SECTOR, file->iv, sizeof file->iv);
        else
            done = ob_dek_decrypt(file->dek, sector, SECTOR, file->iv, sizeof file->iv);
        if (done != SECTOR) {
            log_crypt_failure(direction);
            return -1;
        }
    }
    return 0;
}

/*
 * Compares the tail record with the partial last sector a read found (count bytes held by the
 * range from start) and reports a difference; the data is still decrypted with the tail.
 */
static void check_tail_record(const ob_encrypted_file *file, int64_t start, ssize_t count)
{
    const uint8_t *h = file->header->bytes;
    long long expected_offset = (long long)(start + round_down(count));
    long long found_offset = (long long)(int64_t)ob_load_le64(h + OB_HEADER_OFFSET_TAIL_OFFSET);
    if (found_offset != expected_offset)
        ob_log(OB_LOGGER(), OB_LOG_INFO,
               "unexpected padding offset in file header. Expected %lld, found %lld",
               expected_offset, found_offset);
    long long expected_padding = SECTOR - count % SECTOR;
    long long found_padding = ob_load_le32(h + OB_HEADER_OFFSET_TAIL_PADDING);
    if (found_padding != expected_padding)
        ob_log(OB_LOGGER(), OB_LOG_INFO,
               "unexpected padding size in file header. Expected %lld, found %lld",
               expected_padding, found_padding);
}

/*
 * Reads and decrypts the aligned plain range [start, end) into a work buffer at the buffer
 * position. *held receives the bytes the file held in the range, *decrypted the bytes now
 * decrypted in the buffer (held, completed to a whole sector from the tail record when the
 * range ends in the stored partial last sector).
 */
static int read_sectors(ob_encrypted_file *file, ob_file_handle *plain, uint8_t *work,
                        int64_t start, int64_t end, int64_t *held, int64_t *decrypted)
{
    size_t wanted = (size_t)(end - start);
    size_t position = file->buffer_position;
    uint8_t *slot = work + position;
    ssize_t count = ob_file_handle_read(plain, slot, wanted, start + OB_HEADER_SIZE);
    if (count < 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_read failed");
        return -1;
    }
    if (ob_encrypted_file_hash_update(file, slot, (size_t)count, start, OB_HASH_VERIFY) != 0)
        return -1;
    *held = count;
    *decrypted = count;
    if (count == 0)
        return 0;
    if ((size_t)count < wanted && count % SECTOR != 0) {
        /* The range ends in the stored partial last sector: its whole ciphertext is in the
         * header's tail record. */
        check_tail_record(file, start, count);
        memcpy(slot + round_down(count), file->header->bytes + OB_HEADER_OFFSET_TAIL_DATA, SECTOR);
        *decrypted = round_up(count);
    }
    if (crypt_sectors(file, work, position, (uint64_t)start / SECTOR, (size_t)*decrypted / SECTOR,
                      OB_DECRYPT) != 0)
        return -1;
    file->buffer_position = position + (size_t)*decrypted;
    return 0;
}

/*
 * Whether a step of that many sectors is shared with the pool; sets the pool up at the first
 * such step. Without it (one thread, or threads or memory refused) the file works alone.
 */
static int use_pool(ob_encrypted_file *file, size_t sectors)
{
    if (sectors < POOL_MIN_SECTORS)
        return 0;
    if (file->pool != NULL)
        return ob_sector_pool_usable(file->pool);
    if (file->pool_refused)
        return 0;
    /* As many threads as the DEK has lanes (ob_dek_create makes one per thread of the sector
     * work). */
    int saved_errno = errno;
    unsigned threads = ob_dek_get_lanes(file->dek);
    if (threads >= 2) {
        file->spare_buffers = ob_buffers_map(SPARE_BUFFERS_SIZE);
        if (file->spare_buffers != NULL)
            file->pool = ob_sector_pool_create(file->dek, threads);
        if (file->pool == NULL) {
            ob_buffers_unmap(file->spare_buffers, SPARE_BUFFERS_SIZE);
            file->spare_buffers = NULL;
        }
    }
    errno = saved_errno;
    if (file->pool == NULL) {
        file->pool_refused = 1;
        return 0;
    }
    return 1;
}

/*
 * A work buffer that no pending HMAC update reads from and that is not the one given. The pool
 * keeps at most OB_SECTOR_POOL_HASH_DEPTH updates pending, each in one buffer, so two buffers
 * are always free.
 */
static uint8_t *free_buffer(ob_encrypted_file *file, const uint8_t *other)
{
    for (int i = 0;; i++) {
        uint8_t *candidate = i == 0 ? file->buffer
                                    : file->spare_buffers
                                          + (size_t)(i - 1) * OB_ENCRYPTED_FILE_BUFFER_SIZE;
        if (candidate != other
            && (file->hashing == NULL
                || !ob_sector_pool_hash_uses(file->pool, candidate, OB_ENCRYPTED_FILE_BUFFER_SIZE)))
            return candidate;
    }
}

/*
 * A read step shared with the pool: the stored bytes are read into one work buffer and
 * decrypted out of it (into the caller's buffer or another work buffer), so that they stay
 * intact for a worker to feed into the HMAC beside their decryption. They are read in pieces,
 * and the workers decrypt each piece while the caller reads the next. Otherwise as
 * read_sectors and read_step.
 *
 * With running set, the steps of one read form a single pipeline: *running names the stored
 * bytes whose decryption the step before left to the workers (NULL for none), which goes on
 * while this step reads its first piece, and a step whose sectors all go straight to the caller
 * leaves its own last piece running in the same way. Whoever ends the read finishes it
 * (finish_running) before the caller's bytes are used.
 */
static ssize_t read_step_shared(ob_encrypted_file *file, ob_file_handle *plain, uint8_t *out,
                                size_t length, int64_t offset, int64_t start, int64_t end,
                                const uint8_t **running)
{
    uint8_t *stored = free_buffer(file, running != NULL ? *running : NULL);
    size_t wanted = (size_t)(end - start);
    uint64_t first = (uint64_t)start / SECTOR;
    /* From an aligned start, the sectors that the caller gets whole are decrypted straight into
     * its buffer; the others (a partial last one, the tail) go through the work buffer. */
    size_t direct_limit = offset == start ? length / SECTOR : 0;
    size_t count = 0;   /* bytes read */
    size_t started = 0; /* sectors handed to the workers */
    int failed = 0;
    while (count < wanted) {
        size_t asked = wanted - count < POOL_PIECE_SECTORS * SECTOR ? wanted - count
                                                                      : POOL_PIECE_SECTORS * SECTOR;
        ssize_t got = ob_file_handle_read(plain, stored + count, asked,
                                          start + (int64_t)count + OB_HEADER_SIZE);
        if (got < 0) {
            int saved_errno = errno;
            ob_sector_pool_finish(file->pool);
            errno = saved_errno;
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_read failed");
            return -1;
        }
        /* A gap in the hashed data fails before anything of this step is decrypted. */
        if (count == 0
            && ob_encrypted_file_hash_check(file, (size_t)got, start, OB_HASH_VERIFY) != 0) {
            int saved_errno = errno;
            ob_sector_pool_finish(file->pool);
            errno = saved_errno;
            return -1;
        }
        count += (size_t)got;
        /* The piece read goes to the workers as soon as the one before is done; the caller
         * takes its share of that one first. */
        size_t ready = count / SECTOR < direct_limit ? count / SECTOR : direct_limit;
        if (ready > started) {
            failed |= ob_sector_pool_finish(file->pool);
            ob_sector_pool_start(file->pool, OB_DECRYPT, out + started * SECTOR,
                                 stored + started * SECTOR, ready - started, ready - started,
                                 first + started, pool_iv_rule, file);
            started = ready;
        }
        if ((size_t)got < asked)
            break;
    }
    /* The stored bytes go into the hash beside their decryption: both only read them. */
    if (ob_encrypted_file_hash_update_async(file, stored, count, start, OB_HASH_VERIFY) != 0) {
        int saved_errno = errno;
        ob_sector_pool_finish(file->pool);
        errno = saved_errno;
        return -1;
    }
    if (running != NULL && !failed && count == wanted && started * SECTOR == wanted) {
        /* Every sector goes straight to the caller: the last piece may finish later. */
        *running = started > 0 ? stored : NULL;
        return (ssize_t)length;
    }
    failed |= ob_sector_pool_finish(file->pool);
    if (running != NULL)
        *running = NULL;
    if (failed) {
        log_crypt_failure(OB_DECRYPT);
        return -1;
    }
    if (count == 0)
        return 0;
    uint8_t *work = free_buffer(file, stored);
    size_t decrypted = count;
    if (count < wanted && count % SECTOR != 0) {
        check_tail_record(file, start, (ssize_t)count);
        memcpy(work + round_down((int64_t)count), file->header->bytes + OB_HEADER_OFFSET_TAIL_DATA,
               SECTOR);
        decrypted = (size_t)round_up((int64_t)count);
    }
    size_t whole = count / SECTOR; /* sectors stored whole */
    size_t total = decrypted / SECTOR;
    size_t direct = started; /* every sector read whole within the caller's length */
    if (total > direct
        && ob_sector_pool_crypt(file->pool, OB_DECRYPT, work + direct * SECTOR,
                                stored + direct * SECTOR, whole - direct, total - direct,
                                first + direct, pool_iv_rule, file)
               != 0) {
        log_crypt_failure(OB_DECRYPT);
        return -1;
    }
    int64_t available = (int64_t)count - (offset - start);
    if (available <= 0)
        return 0;
    size_t copied = (size_t)available < length ? (size_t)available : length;
    size_t done = direct * SECTOR; /* with direct sectors the step starts at offset 0 */
    memcpy(out + done, work + (offset - start) + done, copied - done);
    return (ssize_t)copied;
}

/* Ends the decryption a read step left running; -1 when a sector failed. */
static int finish_running(ob_encrypted_file *file, const uint8_t **running)
{
    if (*running == NULL)
        return 0;
    *running = NULL;
    if (ob_sector_pool_finish(file->pool) != 0) {
        log_crypt_failure(OB_DECRYPT);
        return -1;
    }
    return 0;
}

/*
 * The sectors of a read step of that many sectors from start that the file holds. Asked only
 * while the file has no pool, so that a read asking for more than a small file holds does not
 * start the pool's threads for nothing; the size is the stored file's at this moment.
 */
static size_t sectors_held(ob_file_handle *plain, int64_t start, size_t sectors)
{
    struct stat st;
    int saved_errno = errno;
    if (ob_file_handle_fgetattr(plain, &st) != 0) {
        errno = saved_errno;
        return sectors;
    }
    int64_t held = round_up((int64_t)st.st_size - OB_HEADER_SIZE - start);
    if (held <= 0)
        return 0;
    return (uint64_t)held / SECTOR < sectors ? (size_t)((uint64_t)held / SECTOR) : sectors;
}

/*
 * One read step of at most one step size: bytes copied, 0 at or past the end, or -1. running
 * as for read_step_shared (NULL: the step ends all its sector work before it returns).
 */
static ssize_t read_step(ob_encrypted_file *file, ob_file_handle *plain, uint8_t *out,
                         size_t length, int64_t offset, const uint8_t **running)
{
    int64_t start = round_down(offset);
    int64_t end = round_up(offset + (int64_t)length);
    size_t sectors = (size_t)(end - start) / SECTOR;
    if (file->pool == NULL && !file->pool_refused && sectors >= POOL_MIN_SECTORS)
        sectors = sectors_held(plain, start, sectors);
    if (use_pool(file, sectors))
        return read_step_shared(file, plain, out, length, offset, start, end, running);
    /* Working alone: the workers end the step before, whose stored bytes may be in the work
     * buffer. */
    if (running != NULL && finish_running(file, running) != 0)
        return -1;
    /* The work buffer may still be feeding the HMAC. */
    if (ob_encrypted_file_hash_wait(file) != 0)
        return -1;
    memset(file->buffer, 0, (size_t)(end - start));
    file->buffer_position = 0;
    int64_t held, decrypted;
    if (read_sectors(file, plain, file->buffer, start, end, &held, &decrypted) != 0)
        return -1;
    /* Signed: a start inside the stored partial sector but past the plain end gives <= 0. */
    int64_t available = held - (offset - start);
    if (available <= 0)
        return 0;
    size_t count = (size_t)available < length ? (size_t)available : length;
    memcpy(out, file->buffer + (offset - start), count);
    return (ssize_t)count;
}

ssize_t ob_encrypted_file_read(ob_encrypted_file *file, ob_file_handle *plain, void *buffer,
                               size_t length, off_t offset)
{
    if (file == NULL || plain == NULL || offset < 0 || (length > 0 && buffer == NULL)) {
        errno = EINVAL;
        return -1;
    }
    if (length > (size_t)INT64_MAX - (size_t)offset - SECTOR) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&file->lock);
    ssize_t result;
    if (length == 0) {
        result = ob_encrypted_file_hash_verify(file);
    } else {
        size_t total = 0;
        const uint8_t *running = NULL;
        result = 0;
        while (total < length) {
            size_t step = length - total;
            if (step > OB_ENCRYPTED_FILE_STEP_SIZE)
                step = OB_ENCRYPTED_FILE_STEP_SIZE;
            ssize_t got = read_step(file, plain, (uint8_t *)buffer + total, step,
                                    (int64_t)offset + (int64_t)total, &running);
            if (got < 0) {
                result = -1;
                break;
            }
            if (got == 0) {
                if (total == 0)
                    result = ob_encrypted_file_hash_verify(file);
                break;
            }
            total += (size_t)got;
            result = (ssize_t)total;
        }
        /* The caller's bytes are complete once the last piece is decrypted. */
        if (finish_running(file, &running) != 0)
            result = -1;
    }
    pthread_mutex_unlock(&file->lock);
    return result;
}

/* Stores the encrypted bytes [from, to) of a write step that begins at plain offset start. */
static int store_bytes(ob_file_handle *plain, const uint8_t *work, size_t from, size_t to,
                       int64_t start)
{
    if (to <= from)
        return 0;
    ssize_t written = ob_file_handle_write(plain, work + from, to - from,
                                           start + (int64_t)from + OB_HEADER_SIZE);
    if (written < 0 || (size_t)written != to - from) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_write failed");
        if (written >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

/*
 * The encrypted bytes [from, to) of a shared write step that begins at plain offset start,
 * whose storing waits for the next step of the same write: they are stored while the workers
 * encrypt the next step's first piece. work is NULL when nothing waits.
 */
typedef struct deferred_store {
    const uint8_t *work;
    size_t from, to;
    int64_t start;
} deferred_store;

static int store_deferred(ob_file_handle *plain, deferred_store *deferred)
{
    if (deferred == NULL || deferred->work == NULL)
        return 0;
    const uint8_t *work = deferred->work;
    deferred->work = NULL;
    return store_bytes(plain, work, deferred->from, deferred->to, deferred->start);
}

/*
 * One write step of at most one step size at plain offset o: reads the partial first and
 * last sectors, merges the caller's bytes, encrypts every sector of the aligned range, keeps
 * a new partial last sector in the tail record and stores the result. With deferred set, the
 * bytes a step before left in it are stored first (while the first piece is encrypted when
 * the step is shared), and a shared step leaves its own last piece there for the next step or
 * for its caller to store.
 */
static ssize_t write_step(ob_encrypted_file *file, ob_file_handle *plain, const uint8_t *in,
                          size_t length, int64_t offset, deferred_store *deferred)
{
    int64_t start = round_down(offset);
    int64_t end = offset + (int64_t)length;
    int64_t aligned_end = round_up(end);
    size_t span = (size_t)(aligned_end - start);
    size_t sectors = span / SECTOR;
    int shared = use_pool(file, sectors);
    /* Bytes waiting to be stored go first wherever this step works alone or reads a sector
     * back from the file. */
    if ((!shared || offset % SECTOR != 0 || end % SECTOR != 0)
        && store_deferred(plain, deferred) != 0)
        return -1;
    uint8_t *work;
    if (shared) {
        work = free_buffer(file, deferred != NULL ? deferred->work : NULL);
        /* Only a last partial sector keeps bytes that neither the caller's bytes nor the
         * sectors read below fill; they must be zero. */
        if (end % SECTOR != 0)
            memset(work + span - SECTOR, 0, SECTOR);
    } else {
        /* The work buffer may still be feeding the HMAC. */
        if (ob_encrypted_file_hash_wait(file) != 0)
            return -1;
        work = file->buffer;
        memset(work, 0, span);
    }
    file->buffer_position = 0;
    int64_t data_end = 0; /* end of the data seen in the sectors read */
    int64_t held, decrypted;
    if (offset % SECTOR != 0) {
        if (read_sectors(file, plain, work, start, start + SECTOR, &held, &decrypted) != 0)
            return -1;
        if (decrypted != SECTOR) {
            errno = EINVAL; /* the first sector lies beyond the end of the data */
            return -1;
        }
        data_end = start + held;
    }
    if (end % SECTOR != 0) {
        file->buffer_position = (size_t)(aligned_end - SECTOR - start);
        if (read_sectors(file, plain, work, aligned_end - SECTOR, aligned_end, &held, &decrypted)
            != 0)
            return -1;
        if (decrypted != 0 && decrypted != SECTOR) {
            errno = EIO;
            return -1;
        }
        data_end = aligned_end - SECTOR + held;
    }
    /* The data now ends at the later of the write's end and the old end; when that is inside
     * the last sector, the sector is the partial tail: its whole ciphertext goes to the tail
     * record and only the bytes up to the data's end are stored. */
    int64_t store_end = aligned_end;
    if (end % SECTOR != 0) {
        int64_t new_end = end > data_end ? end : data_end;
        if (new_end % SECTOR != 0)
            store_end = new_end;
    }
    size_t store = (size_t)(store_end - start);
    uint64_t first = (uint64_t)start / SECTOR;
    size_t stored = 0; /* bytes already stored */

    if (!shared) {
        memcpy(work + (offset - start), in, length);
        if (crypt_sectors(file, work, 0, first, sectors, OB_ENCRYPT) != 0)
            return -1;
    } else {
        /* From an aligned start the workers copy the caller's whole sectors themselves. */
        size_t whole = offset % SECTOR == 0 ? length / SECTOR : 0;
        memcpy(work + (offset - start) + whole * SECTOR, in + whole * SECTOR,
               length - whole * SECTOR);
        /* In pieces: the workers encrypt one piece while the caller stores the one before
         * (for the first piece, what the step before left). */
        size_t next = sectors < POOL_PIECE_SECTORS ? sectors : POOL_PIECE_SECTORS;
        ob_sector_pool_start(file->pool, OB_ENCRYPT, work, in, whole, next, first, pool_iv_rule,
                             file);
        int kept = store_deferred(plain, deferred);
        int saved_errno = errno;
        int failed = ob_sector_pool_finish(file->pool);
        if (kept != 0) {
            errno = saved_errno;
            return -1;
        }
        while (!failed && next < sectors) {
            size_t from = next;
            next = sectors - next < POOL_PIECE_SECTORS ? sectors : next + POOL_PIECE_SECTORS;
            ob_sector_pool_start(file->pool, OB_ENCRYPT, work + from * SECTOR,
                                 whole > from ? in + from * SECTOR : NULL,
                                 whole > from ? whole - from : 0, next - from, first + from,
                                 pool_iv_rule, file);
            size_t to = from * SECTOR < store ? from * SECTOR : store;
            kept = store_bytes(plain, work, stored, to, start);
            saved_errno = errno;
            failed = ob_sector_pool_finish(file->pool);
            if (kept != 0) {
                errno = saved_errno;
                return -1;
            }
            stored = to;
        }
        if (failed) {
            log_crypt_failure(OB_ENCRYPT);
            return -1;
        }
    }

    if (store_end != aligned_end) {
        uint8_t *h = file->header->bytes;
        memcpy(h + OB_HEADER_OFFSET_TAIL_DATA, work + (aligned_end - SECTOR - start), SECTOR);
        ob_store_le32(h + OB_HEADER_OFFSET_TAIL_PADDING, (uint32_t)(SECTOR - store_end % SECTOR));
        ob_store_le64(h + OB_HEADER_OFFSET_TAIL_OFFSET, (uint64_t)(aligned_end - SECTOR));
        file->tail_changed++;
    }
    /* Shared: a worker hashes this step while the caller stores the rest and goes on. */
    if ((shared ? ob_encrypted_file_hash_update_async(file, work, store, start, OB_HASH_COMPUTE)
                : ob_encrypted_file_hash_update(file, work, store, start, OB_HASH_COMPUTE))
        != 0)
        return -1;
    if (shared && deferred != NULL) {
        deferred_store rest = { work, stored, store, start };
        *deferred = rest;
        return (ssize_t)length;
    }
    if (store_bytes(plain, work, stored, store, start) != 0)
        return -1;
    return (ssize_t)length;
}

/* Writes in steps, with the lock held; the whole length or -1. Every byte is stored before it
 * returns, also on failure of a later step. */
static ssize_t write_locked(ob_encrypted_file *file, ob_file_handle *plain, const uint8_t *in,
                            size_t length, int64_t offset)
{
    deferred_store deferred = { NULL, 0, 0, 0 };
    size_t total = 0;
    while (total < length) {
        size_t step = length - total;
        if (step > OB_ENCRYPTED_FILE_STEP_SIZE)
            step = OB_ENCRYPTED_FILE_STEP_SIZE;
        ssize_t done =
            write_step(file, plain, in + total, step, offset + (int64_t)total, &deferred);
        if (done < 0 || (size_t)done != step) {
            int error = done < 0 ? errno : EIO;
            store_deferred(plain, &deferred);
            errno = error;
            return -1;
        }
        total += step;
    }
    if (store_deferred(plain, &deferred) != 0)
        return -1;
    return (ssize_t)length;
}

ssize_t ob_encrypted_file_write(ob_encrypted_file *file, ob_file_handle *plain, const void *buffer,
                                size_t length, off_t offset)
{
    if (file == NULL || plain == NULL || offset < 0 || (length > 0 && buffer == NULL)) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    if (length > (size_t)INT64_MAX - (size_t)offset - SECTOR) {
        errno = EFBIG;
        return -1;
    }
    pthread_mutex_lock(&file->lock);
    ssize_t result = write_locked(file, plain, buffer, length, offset);
    pthread_mutex_unlock(&file->lock);
    return result;
}

static int truncate_locked(ob_encrypted_file *file, ob_file_handle *plain, int64_t new_size)
{
    struct stat st;
    if (ob_file_handle_fgetattr(plain, &st) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_fgetattr failed");
        return -1;
    }
    int64_t size = (int64_t)st.st_size - OB_HEADER_SIZE;
    if (size < 0)
        size = 0;
    if (new_size == size)
        return 0;
    if (new_size == 0)
        return ob_file_handle_truncate(plain, OB_HEADER_SIZE);
    if (new_size > size) {
        /* Zeros up to the next sector boundary, then whole sectors, then the rest. */
        int64_t position = size;
        while (position < new_size) {
            int64_t step = new_size - position;
            if (position % SECTOR != 0) {
                if (step > SECTOR - position % SECTOR)
                    step = SECTOR - position % SECTOR;
            } else if (step >= SECTOR) {
                if (step > OB_ENCRYPTED_FILE_STEP_SIZE)
                    step = OB_ENCRYPTED_FILE_STEP_SIZE;
                step = round_down(step);
            }
            if (write_step(file, plain, zero_bytes, (size_t)step, position, NULL) != step)
                return 1;
            position += step;
        }
        return 0;
    }
    int64_t keep = new_size % SECTOR;
    int64_t base = new_size - keep;
    uint8_t last[SECTOR];
    if (keep > 0 && read_step(file, plain, last, (size_t)keep, base, NULL) != keep) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "truncate: short read");
        errno = EIO;
        return 1;
    }
    if (ob_file_handle_truncate(plain, base + OB_HEADER_SIZE) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_truncate failed");
        return 1;
    }
    if (keep > 0 && write_step(file, plain, last, (size_t)keep, base, NULL) != keep)
        return 1;
    return 0;
}

int ob_encrypted_file_truncate(ob_encrypted_file *file, ob_file_handle *plain, off_t new_size)
{
    if (file == NULL || plain == NULL || new_size < 0 || new_size > INT64_MAX - 2 * SECTOR - OB_HEADER_SIZE) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&file->lock);
    int result = truncate_locked(file, plain, new_size);
    pthread_mutex_unlock(&file->lock);
    return result;
}

/* Writes a changed tail record, then finishes the integrity hash. */
static int flush_locked(ob_encrypted_file *file, ob_file_handle *plain)
{
    if (file->tail_changed != 0) {
        ssize_t written = ob_file_handle_write(plain, file->header->bytes + OB_HEADER_OFFSET_TAIL,
                                               OB_HEADER_TAIL_SIZE, OB_HEADER_OFFSET_TAIL);
        if (written != OB_HEADER_TAIL_SIZE) {
            if (written >= 0)
                errno = EIO;
            return -1;
        }
        file->tail_changed = 0;
    }
    if (ob_encrypted_file_hash_finalize(file, plain) != 0)
        return -1;
    return ob_file_handle_flush(plain);
}

int ob_encrypted_file_flush(ob_encrypted_file *file, ob_file_handle *plain)
{
    if (file == NULL || plain == NULL) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&file->lock);
    int result = flush_locked(file, plain);
    pthread_mutex_unlock(&file->lock);
    return result;
}

int ob_encrypted_file_fsync(ob_encrypted_file *file, ob_file_handle *plain)
{
    if (file == NULL || plain == NULL) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&file->lock);
    int result = flush_locked(file, plain);
    if (result == 0)
        result = ob_file_handle_fsync(plain);
    pthread_mutex_unlock(&file->lock);
    return result;
}

int ob_encrypted_file_fgetattr(ob_encrypted_file *file, ob_file_handle *plain, struct stat *out)
{
    if (file == NULL || plain == NULL || out == NULL) {
        errno = EINVAL;
        return -1;
    }
    int result = ob_file_handle_fgetattr(plain, out);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_fgetattr failed");
        return result;
    }
    out->st_size = out->st_size > OB_HEADER_SIZE ? out->st_size - OB_HEADER_SIZE : 0;
    out->st_blocks = out->st_blocks > 8 ? out->st_blocks - 8 : 0;
    return 0;
}

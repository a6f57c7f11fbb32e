/*
 * The sector layer of an encrypted file: presents the plain content of a stored file (a
 * 4096-byte header followed by the data) through plain offsets. Plain byte p is stored,
 * encrypted, at file offset 4096 + p; every 512-byte sector is encrypted on its own with the
 * file's DEK. A last partial sector is encrypted zero-padded to 512 bytes, only its first
 * (size mod 512) ciphertext bytes are stored in the data area, and the whole 512 bytes go into
 * the header's tail record. Files of header variant 5 also carry a keyed integrity hash
 * (HMAC-SHA-256 over the stored data and the header), computed while the file is written and
 * verified when a read reaches the end.
 *
 * One ob_encrypted_file exists per stored file (device and inode) in the process; a registry
 * shares it between handles. encrypted_file_handle_create wraps it into an ob_file_handle.
 */
#ifndef OB_ENCRYPTED_FILE_H
#define OB_ENCRYPTED_FILE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "ob_atomic.h"
#include "ob_dek.h"
#include "ob_encrypted_file_header.h"
#include "ob_file_handle.h"
#include "ob_providers.h"
#include "ob_sector_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 256 sectors: a step of 254 sectors plus a partial first and last sector. */
#define OB_ENCRYPTED_FILE_BUFFER_SIZE 131072
/* Plain bytes per read or write step; steps that start on a sector boundary end on one. */
#define OB_ENCRYPTED_FILE_STEP_SIZE 130048

typedef enum ob_hash_mode {
    OB_HASH_NONE = 0,
    OB_HASH_VERIFY = 1, /* reading */
    OB_HASH_COMPUTE = 2 /* writing */
} ob_hash_mode;

typedef struct ob_encrypted_file ob_encrypted_file;

/* Fills a 16-byte IV block for a sector number. */
typedef void (*ob_encrypted_file_iv_rule)(const ob_encrypted_file *file, uint64_t sector,
                                          uint8_t iv[16]);

struct ob_encrypted_file {
    uint8_t buffer[OB_ENCRYPTED_FILE_BUFFER_SIZE]; /* work buffer, so steps allocate nothing */
    size_t buffer_position;                        /* next sector slot to decrypt */
    uint8_t iv[16];
    ob_encrypted_file_iv_rule iv_rule;
    ob_encrypted_file_header *header; /* owned */
    ob_dek *dek;                      /* owned */
    pthread_mutex_t lock;             /* serialises every operation on the file */
    uint32_t tail_changed;            /* non-zero while the tail record is not yet on disk */
    ob_atomic_int refcount;
    dev_t st_dev;
    ino_t st_ino;
    struct ob_encrypted_file *registry_prev; /* both NULL while not registered */
    struct ob_encrypted_file *registry_next;
    /* integrity state */
    int hash_mode;         /* ob_hash_mode */
    int64_t hashed_length; /* plain offset up to which stored bytes went into the HMAC */
    ob_hmac *hmac;
    /* Sector work shared with worker threads, set up at the first step large enough for it:
     * the pool, its spare work buffers, and the bytes of the HMAC update handed to the pool
     * last (NULL when none is pending). */
    ob_sector_pool *pool;
    uint8_t *spare_buffers;
    const uint8_t *hashing;
    int pool_refused; /* the pool could not be set up; the file works alone */
};

/*
 * Takes over header and dek only when it returns the object (reference count 1); on failure
 * they stay with the caller. The IV rule follows the header's mode (CBC or XTS).
 */
ob_encrypted_file *ob_encrypted_file_create(ob_encrypted_file_header *header, ob_dek *dek,
                                            dev_t st_dev, ino_t st_ino, int hash_mode);
void ob_encrypted_file_addref(ob_encrypted_file *file);
/* NULL is ignored; the last release unlinks the object from the registry and destroys it. */
void ob_encrypted_file_release(ob_encrypted_file *file);

/* The registered object of a file with one reference added, or NULL. */
ob_encrypted_file *ob_encrypted_file_registry_find(dev_t st_dev, ino_t st_ino);
/* The object already registered for the same file (one reference added), or file itself after
 * it was appended. A caller that gets back another object releases its own. */
ob_encrypted_file *ob_encrypted_file_registry_add(ob_encrypted_file *file);
/* Unlinks the entry of that file, if any, without touching its reference count. */
void ob_encrypted_file_registry_remove(dev_t st_dev, ino_t st_ino);

/* plain is the handle of the stored file; offsets and sizes are plain offsets and sizes. */
ssize_t ob_encrypted_file_read(ob_encrypted_file *file, ob_file_handle *plain, void *buffer,
                               size_t length, off_t offset);
ssize_t ob_encrypted_file_write(ob_encrypted_file *file, ob_file_handle *plain, const void *buffer,
                                size_t length, off_t offset);
int ob_encrypted_file_truncate(ob_encrypted_file *file, ob_file_handle *plain, off_t new_size);
int ob_encrypted_file_flush(ob_encrypted_file *file, ob_file_handle *plain);
int ob_encrypted_file_fsync(ob_encrypted_file *file, ob_file_handle *plain);
int ob_encrypted_file_fgetattr(ob_encrypted_file *file, ob_file_handle *plain, struct stat *out);

/* Integrity hash, called by the functions above with the object's lock held. */
int ob_encrypted_file_hash_init(ob_encrypted_file *file, int mode);
int ob_encrypted_file_hash_update(ob_encrypted_file *file, const uint8_t *bytes, size_t length,
                                  int64_t offset, int mode);
/* With a pool: the checks of ob_encrypted_file_hash_update alone (a gap fails as there) ... */
int ob_encrypted_file_hash_check(ob_encrypted_file *file, size_t length, int64_t offset, int mode);
/* ... and the update handed to a worker; the bytes stay untouched until the next
 * ob_encrypted_file_hash_wait, which every other use of the HMAC makes first. */
int ob_encrypted_file_hash_update_async(ob_encrypted_file *file, const uint8_t *bytes,
                                        size_t length, int64_t offset, int mode);
/* Waits for an update handed to a worker; -1 with EIO when it failed. */
int ob_encrypted_file_hash_wait(ob_encrypted_file *file);
int ob_encrypted_file_hash_verify(ob_encrypted_file *file);
int ob_encrypted_file_hash_finalize(ob_encrypted_file *file, ob_file_handle *plain);

/*
 * A file handle over the object and the stored file's handle; takes over the caller's
 * reference to both on success. Destroying it flushes (when the stored file is writable).
 */
ob_file_handle *encrypted_file_handle_create(ob_encrypted_file *file, ob_file_handle *plain);

#ifdef __cplusplus
}
#endif

#endif

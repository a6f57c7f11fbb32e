/*
 * Key-encryption key (KEK): wraps and unwraps the data-encryption key of every encrypted file
 * with RFC 3394, and yields the 8-byte checksum that a file header stores so that a reader can
 * tell whether a KEK with the right identifier really is the key the file was written with.
 *
 * Generic part of every KEK implementation and the functions that work on it; the in-memory
 * implementation is in ob_memory_kek.h.
 */
#ifndef OB_KEK_H
#define OB_KEK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "ob_atomic.h"
#include "ob_dek.h"
#include "ob_kek_extension.h"
#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OB_KEK_MAX_ID_LENGTH 256
#define OB_KEK_MAX_NAME_LENGTH 256
#define OB_KEK_MAX_KEY_LENGTH 64
#define OB_KEK_CHECKSUM_LENGTH 8
#define OB_KEK_CHECKSUM_SLOTS 2

/* The algorithm code of every key the system writes: AES with a 32-byte key. */
#define OB_KEK_CODE_AES256 0x470F

typedef struct ob_kek ob_kek;

/* A DEK made for a file: ready for use, and wrapped under the KEK for the header. */
typedef struct ob_wrapped_dek {
    ob_dek *dek;             /* owned by the caller: ob_dek_destroy */
    uint8_t *wrapped;        /* heap, owned by the caller: free */
    size_t wrapped_length;   /* plain length + 8 */
    size_t plain_length;
    int cipher;              /* ob_cipher */
} ob_wrapped_dek;

/* mode is the ob_cipher_mode of the file whose DEK is handled. */
typedef struct ob_kek_ops {
    void (*destroy)(ob_kek *kek);
    /* When plain is not NULL it receives the unwrapped DEK bytes (heap; the caller wipes and
     * frees them), also when the DEK object cannot be created. */
    ob_dek *(*unwrap_dek)(ob_kek *kek, int mode, ob_const_buffer wrapped, ob_buffer *plain);
    int (*wrap_dek)(ob_kek *kek, int mode, ob_const_buffer dek, ob_wrapped_dek *out);
    int (*generate_dek)(ob_kek *kek, int mode, ob_wrapped_dek *out);
    int (*calculate_checksum)(ob_kek *kek, int mode, uint8_t *out, size_t out_length);
    int (*copy_name)(ob_kek *kek, ob_buffer *out);
    size_t (*key_size)(ob_kek *kek);
} ob_kek_ops;

/* Which (cipher, mode) pair a KEK can checksum, and the cached result. */
typedef struct ob_kek_checksum_slot {
    int cipher;
    int mode;
    int valid;
    uint8_t checksum[OB_KEK_CHECKSUM_LENGTH];
} ob_kek_checksum_slot;

/*
 * Generic part every KEK begins with. id, id_length, code, extension and cipher never change
 * after creation; the checksum cache fills lazily under lock.
 */
struct ob_kek {
    pthread_mutex_t lock;                    /* guards the checksum cache */
    uint8_t id[OB_KEK_MAX_ID_LENGTH];        /* UTF-16LE, no terminator */
    size_t id_length;
    uint16_t code;                           /* algorithm code; only the low byte counts */
    ob_kek_extension *extension;             /* the KEK's own copy, or NULL */
    int cipher;                              /* ob_cipher implied by the code */
    ob_atomic_int refcount;
    const ob_kek_ops *ops;
    ob_kek_checksum_slot checksums[OB_KEK_CHECKSUM_SLOTS];
};

/*
 * Fills the generic part: checks the id length, the code and the key length for that code,
 * copies the extension, initialises the lock and sets the count to 1. 0 on success, 1 on
 * failure with errno set (EINVAL, or ENOMEM when the extension cannot be copied).
 */
int ob_kek_initialize(ob_kek *kek, const uint8_t *id, size_t id_length, uint16_t code,
                      const ob_kek_extension *extension, size_t key_length);

void ob_kek_addref(ob_kek *kek);
/* NULL ignored; the last release destroys the KEK. */
void ob_kek_release(ob_kek *kek);

ob_dek *ob_kek_unwrap_dek(ob_kek *kek, int mode, ob_const_buffer wrapped, ob_buffer *plain);
int ob_kek_wrap_dek(ob_kek *kek, int mode, ob_const_buffer dek, ob_wrapped_dek *out);
int ob_kek_generate_dek(ob_kek *kek, int mode, ob_wrapped_dek *out);
/* A new heap copy of the name (owned by the caller); 0 on success, 1 on failure. */
int ob_kek_copy_name(ob_kek *kek, ob_buffer *out);
size_t ob_kek_key_size(ob_kek *kek);

/* The KEK's own id bytes (not a copy); valid while the caller holds a reference. */
void ob_kek_get_id(const ob_kek *kek, ob_const_buffer *out);
int ob_kek_get_cipher(const ob_kek *kek);
/* The KEK's own extension (not a copy), or NULL. */
const ob_kek_extension *ob_kek_get_extension(const ob_kek *kek);
/* 1 when the KEK carries Argon2 parameters, i.e. was derived from a password. */
int ob_kek_has_argon2_extension(const ob_kek *kek);
/* The 8-byte checksum for files of the given mode; out points into the KEK. Only AES KEKs
 * have checksums, for CBC and XTS. 0 on success, 1 on failure. */
int ob_kek_get_checksum(ob_kek *kek, int mode, ob_const_buffer *out);

/*
 * The in-memory KEK, the only implementation (see ob_memory_kek.h for its fields).
 * NULL on failure with errno set.
 */
ob_kek *memory_kek_create(const uint8_t *id, size_t id_length, const uint8_t *name,
                          size_t name_length, uint16_t code, const ob_kek_extension *extension,
                          const uint8_t *key, size_t key_length);

#ifdef __cplusplus
}
#endif

#endif

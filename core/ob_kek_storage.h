/*
 * KEK storage: where the encrypted-file manager finds the KEK of a file by the identifier in
 * its header. The in-memory storage keeps a list of in-memory KEKs under a read-write lock and
 * holds one reference to each. Identifiers and names are UTF-16LE bytes with their lengths;
 * identifiers match byte for byte (letter case matters), the first match in list order counts.
 *
 * Lock order: the storage's lock, then a KEK's link lock. for_each holds the read lock while
 * its callback runs: the callback must not add, remove, rename or remove_all on the same
 * storage, nor drop its last reference.
 */
#ifndef OB_KEK_STORAGE_H
#define OB_KEK_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#include "ob_atomic.h"
#include "ob_kek.h"
#include "ob_kek_extension.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ob_kek_storage ob_kek_storage;

typedef void (*ob_kek_storage_callback)(ob_kek *kek, void *user);

typedef struct ob_kek_storage_ops {
    void (*destroy)(ob_kek_storage *storage);
    int (*add)(ob_kek_storage *storage, const uint8_t *id, size_t id_length, const uint8_t *name,
               size_t name_length, uint16_t code, const ob_kek_extension *extension,
               const uint8_t *key, size_t key_length);
    int (*remove)(ob_kek_storage *storage, const uint8_t *id, size_t id_length);
    int (*rename)(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                  const uint8_t *name, size_t name_length);
    ob_kek *(*find)(ob_kek_storage *storage, const uint8_t *id, size_t id_length);
    void (*remove_all)(ob_kek_storage *storage);
    int (*contains)(ob_kek_storage *storage, const uint8_t *id, size_t id_length); /* optional */
    void (*for_each)(ob_kek_storage *storage, ob_kek_storage_callback callback,
                     void *user); /* optional */
} ob_kek_storage_ops;

/* Generic part every storage begins with. */
struct ob_kek_storage {
    const ob_kek_storage_ops *ops;
    ob_atomic_int refcount;
};

void ob_kek_storage_init(ob_kek_storage *storage);
void ob_kek_storage_addref(ob_kek_storage *storage);
/* NULL ignored; the last release destroys the storage and releases its KEKs. */
void ob_kek_storage_release(ob_kek_storage *storage);

/*
 * Adds a new KEK (no duplicate check: a second KEK with the same id goes behind the first).
 * For AES-256 codes a key longer than 32 bytes is cut to 32. 0 on success; 1 on failure with
 * errno set (ENAMETOOLONG for a name above 256 bytes).
 */
int ob_kek_storage_add(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                       const uint8_t *name, size_t name_length, uint16_t code,
                       const ob_kek_extension *extension, const uint8_t *key, size_t key_length);
/* 0 removed, 1 not found. */
int ob_kek_storage_remove(ob_kek_storage *storage, const uint8_t *id, size_t id_length);
/* 0 renamed; 1 not found or name too long (ENAMETOOLONG). */
int ob_kek_storage_rename(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                          const uint8_t *name, size_t name_length);
/* The first KEK with the id, with a reference added for the caller; NULL when none. */
ob_kek *ob_kek_storage_find(ob_kek_storage *storage, const uint8_t *id, size_t id_length);
void ob_kek_storage_remove_all(ob_kek_storage *storage);
/* 1 / 0, or -1 when the storage cannot tell. */
int ob_kek_storage_contains(ob_kek_storage *storage, const uint8_t *id, size_t id_length);
/* Calls callback for every KEK, oldest first; nothing when the storage cannot walk. */
void ob_kek_storage_for_each(ob_kek_storage *storage, ob_kek_storage_callback callback,
                             void *user);

/* A new, empty in-memory storage with count 1; NULL when memory runs out. */
ob_kek_storage *memory_kek_storage_create(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * The in-memory KEK: the generic part followed by the name, the key bytes and the link of the
 * in-memory KEK storage's list. The application library reads id, name, code, extension and
 * key of a stored KEK directly from these fields while it walks a storage.
 */
#ifndef OB_MEMORY_KEK_H
#define OB_MEMORY_KEK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "ob_kek.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One element of a circular doubly linked list; an unlinked element points to itself. */
typedef struct ob_kek_link {
    struct ob_kek_link *prev;
    struct ob_kek_link *next;
} ob_kek_link;

typedef struct ob_memory_kek {
    ob_kek base;
    uint8_t name[OB_KEK_MAX_NAME_LENGTH];    /* UTF-16LE, no terminator */
    size_t name_length;
    uint8_t key[OB_KEK_MAX_KEY_LENGTH];
    size_t key_length;
    pthread_mutex_t link_lock;               /* guards the name and the storage link */
    ob_kek_link link;
} ob_memory_kek;

/* The in-memory KEK that contains the given storage link. */
#define OB_MEMORY_KEK_OF_LINK(l) \
    ((ob_memory_kek *)((char *)(l) - offsetof(ob_memory_kek, link)))

#ifdef __cplusplus
}
#endif

#endif

/*
 * The in-memory KEK storage: a circular doubly linked list of in-memory KEKs, running through
 * each KEK's storage link, under a read-write lock. The storage holds one reference to every
 * KEK in its list. Lock order: the storage's lock first, then a KEK's link lock.
 */
#include "ob_kek_storage.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "ob_logger.h"
#include "ob_memory_kek.h"

OB_LOG_CATEGORY("MemoryKEKStorage")

typedef struct memory_kek_storage {
    ob_kek_storage base;
    pthread_rwlock_t lock;
    ob_kek_link head; /* points to itself while the list is empty */
} memory_kek_storage;

static memory_kek_storage *storage_of(ob_kek_storage *storage)
{
    return (memory_kek_storage *)storage;
}

/* The first KEK in list order whose id equals the given bytes; the caller holds the lock. */
static ob_memory_kek *first_match(memory_kek_storage *self, const uint8_t *id, size_t id_length)
{
    for (ob_kek_link *link = self->head.next; link != &self->head; link = link->next) {
        ob_memory_kek *kek = OB_MEMORY_KEK_OF_LINK(link);
        /* An empty id matches only a KEK whose id is also empty, and memcmp is not called for it. */
        if (kek->base.id_length == id_length &&
            (id_length == 0 || memcmp(kek->base.id, id, id_length) == 0))
            return kek;
    }
    return NULL;
}

/* Takes a KEK out of the list under its link lock; the caller holds the write lock. */
static void unlink_kek(ob_memory_kek *kek)
{
    pthread_mutex_lock(&kek->link_lock);
    kek->link.prev->next = kek->link.next;
    kek->link.next->prev = kek->link.prev;
    /* Pointing the link back at itself leaves the KEK in the same state memory_kek_create gives
       it. */
    kek->link.prev = &kek->link;
    kek->link.next = &kek->link;
    pthread_mutex_unlock(&kek->link_lock);
}

/* Each KEK is unlinked before its reference is dropped, so no freed KEK stays reachable from the
   list. A KEK that a caller still holds survives with a self-pointing link. */
static void storage_remove_all(ob_kek_storage *storage)
{
    memory_kek_storage *self = storage_of(storage);
    pthread_rwlock_wrlock(&self->lock);
    ob_kek_link *link = self->head.next;
    while (link != &self->head) {
        /* The release below may free the KEK that holds this link. */
        ob_kek_link *next = link->next;
        ob_memory_kek *kek = OB_MEMORY_KEK_OF_LINK(link);
        unlink_kek(kek);
        ob_kek_release(&kek->base);
        link = next;
    }
    self->head.prev = &self->head;
    self->head.next = &self->head;
    pthread_rwlock_unlock(&self->lock);
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "removed all keys");
}

static void storage_destroy(ob_kek_storage *storage)
{
    memory_kek_storage *self = storage_of(storage);
    /* remove_all takes the lock itself, so it must run before the lock is destroyed. No other
       thread may use the storage from here on. */
    storage_remove_all(storage);
    pthread_rwlock_destroy(&self->lock);
    free(self);
}

/* The KEK is created before the lock is taken, so a failed creation never touches the list. The
   reference from memory_kek_create becomes the storage's reference. Ids are not checked for
   duplicates: a second KEK with the same id is appended, and lookups keep finding the earlier one. */
static int storage_add(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                       const uint8_t *name, size_t name_length, uint16_t code,
                       const ob_kek_extension *extension, const uint8_t *key, size_t key_length)
{
    memory_kek_storage *self = storage_of(storage);
    ob_kek *created =
        memory_kek_create(id, id_length, name, name_length, code, extension, key, key_length);
    if (created == NULL)
        return 1;
    ob_memory_kek *kek = (ob_memory_kek *)created;
    pthread_rwlock_wrlock(&self->lock);
    /* The new link's own pointers are set before its neighbours point to it, which appends it at
       the tail, just before head. */
    kek->link.prev = self->head.prev;
    kek->link.next = &self->head;
    self->head.prev->next = &kek->link;
    self->head.prev = &kek->link;
    pthread_rwlock_unlock(&self->lock);
    return 0;
}

static int storage_remove(ob_kek_storage *storage, const uint8_t *id, size_t id_length)
{
    memory_kek_storage *self = storage_of(storage);
    pthread_rwlock_wrlock(&self->lock);
    /* Only the first KEK with this id is removed. Later duplicates stay in the list. */
    ob_memory_kek *kek = first_match(self, id, id_length);
    if (kek == NULL) {
        pthread_rwlock_unlock(&self->lock);
        errno = ENOENT;
        return 1;
    }
    unlink_kek(kek);
    /* Drops the storage's reference; a caller that found the KEK still holds its own. */
    ob_kek_release(&kek->base);
    pthread_rwlock_unlock(&self->lock);
    return 0;
}

static int storage_rename(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                          const uint8_t *name, size_t name_length)
{
    memory_kek_storage *self = storage_of(storage);
    /* A name that is too long fails with ENAMETOOLONG here, while memory_kek_create rejects the
       same length with EINVAL. */
    if (name_length > OB_KEK_MAX_NAME_LENGTH) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid parameters (name size %zu)", name_length);
        errno = ENAMETOOLONG;
        return 1;
    }
    if (name == NULL && name_length > 0) {
        errno = EINVAL;
        return 1;
    }
    pthread_rwlock_wrlock(&self->lock);
    ob_memory_kek *kek = first_match(self, id, id_length);
    if (kek == NULL) {
        pthread_rwlock_unlock(&self->lock);
        errno = ENOENT;
        return 1;
    }
    /* The link lock is taken under the storage lock, following the lock order. It keeps
       memory_kek_copy_name from reading a half-written name. */
    pthread_mutex_lock(&kek->link_lock);
    kek->name_length = name_length;
    if (name_length > 0)
        memcpy(kek->name, name, name_length);
    pthread_mutex_unlock(&kek->link_lock);
    pthread_rwlock_unlock(&self->lock);
    return 0;
}

static ob_kek *storage_find(ob_kek_storage *storage, const uint8_t *id, size_t id_length)
{
    memory_kek_storage *self = storage_of(storage);
    pthread_rwlock_rdlock(&self->lock);
    ob_memory_kek *kek = first_match(self, id, id_length);
    /* The reference is added before the read lock is dropped, so a concurrent remove cannot free
       the KEK between finding and returning it. The caller must release it. */
    if (kek != NULL)
        ob_kek_addref(&kek->base);
    pthread_rwlock_unlock(&self->lock);
    if (kek == NULL) {
        errno = ENOENT;
        return NULL;
    }
    return &kek->base;
}

static int storage_contains(ob_kek_storage *storage, const uint8_t *id, size_t id_length)
{
    memory_kek_storage *self = storage_of(storage);
    pthread_rwlock_rdlock(&self->lock);
    int found = first_match(self, id, id_length) != NULL;
    pthread_rwlock_unlock(&self->lock);
    return found;
}

static void storage_for_each(ob_kek_storage *storage, ob_kek_storage_callback callback,
                             void *user)
{
    memory_kek_storage *self = storage_of(storage);
    if (callback == NULL)
        return;
    /* The callback runs with the read lock held and gets no reference of its own. It must not call
       add, remove, rename or remove_all on this storage, since they would wait for the write lock
       inside the read lock. */
    pthread_rwlock_rdlock(&self->lock);
    for (ob_kek_link *link = self->head.next; link != &self->head; link = link->next)
        callback(&OB_MEMORY_KEK_OF_LINK(link)->base, user);
    pthread_rwlock_unlock(&self->lock);
}

static const ob_kek_storage_ops memory_kek_storage_ops = {
    storage_destroy, storage_add,        storage_remove,   storage_rename,
    storage_find,    storage_remove_all, storage_contains, storage_for_each,
};

ob_kek_storage *memory_kek_storage_create(void)
{
    memory_kek_storage *self = calloc(1, sizeof *self);
    if (self == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    /* pthread_rwlock_init returns its error rather than setting errno, so that value is stored in
       errno. */
    int locked = pthread_rwlock_init(&self->lock, NULL);
    if (locked != 0) {
        free(self);
        errno = locked;
        return NULL;
    }
    ob_kek_storage_init(&self->base);
    self->base.ops = &memory_kek_storage_ops;
    self->head.prev = &self->head;
    self->head.next = &self->head;
    return &self->base;
}

/*
 * The generic part of a KEK storage: reference counting, the checks made before a KEK is
 * added or renamed, and forwarding to the implementation's table.
 */
#include "ob_kek_storage.h"

#include <errno.h>
#include <stdatomic.h>

#include "ob_logger.h"

OB_LOG_CATEGORY("KEKStorage")

#define AES256_KEY_LENGTH 32

void ob_kek_storage_init(ob_kek_storage *storage)
{
    /* A new storage starts with one reference, the creator's, which the matching
       ob_kek_storage_release gives back. */
    atomic_init(&storage->refcount, 1);
}

void ob_kek_storage_addref(ob_kek_storage *storage)
{
    /* Relaxed order is enough: a reference is only added by a holder of another one, so the count
       cannot reach zero meanwhile. */
    atomic_fetch_add_explicit(&storage->refcount, 1, memory_order_relaxed);
}

void ob_kek_storage_release(ob_kek_storage *storage)
{
    if (storage == NULL)
        return;
    /* fetch_sub returns the count before the decrement, so 1 means this call dropped the last
       reference; acq_rel makes the other holders' earlier writes visible to destroy. */
    if (atomic_fetch_sub_explicit(&storage->refcount, 1, memory_order_acq_rel) == 1)
        storage->ops->destroy(storage);
}

int ob_kek_storage_add(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                       const uint8_t *name, size_t name_length, uint16_t code,
                       const ob_kek_extension *extension, const uint8_t *key, size_t key_length)
{
    /* Only the low byte of the code is tested, so 0x000F and 0x010F both match, and a 40-byte key
       is stored as its first 32 bytes. This runs before the name check, so a call later refused
       for its name still logs the truncation. */
    if ((code & 0xFF) == 0x0F && key_length > AES256_KEY_LENGTH) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "key has invalid length, truncating");
        key_length = AES256_KEY_LENGTH;
    }
    /* Nothing is stored and the implementation is not called; the limit is the size of the
       in-memory KEK's name array. */
    if (name_length > OB_KEK_MAX_NAME_LENGTH) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid parameters (name size %zu)", name_length);
        errno = ENAMETOOLONG;
        return 1;
    }
    return storage->ops->add(storage, id, id_length, name, name_length, code, extension, key,
                             key_length);
}

int ob_kek_storage_remove(ob_kek_storage *storage, const uint8_t *id, size_t id_length)
{
    return storage->ops->remove(storage, id, id_length);
}

int ob_kek_storage_rename(ob_kek_storage *storage, const uint8_t *id, size_t id_length,
                          const uint8_t *name, size_t name_length)
{
    /* Refused before the id is looked up, so an overlong name gives ENAMETOOLONG even for an id
       that is not stored. */
    if (name_length > OB_KEK_MAX_NAME_LENGTH) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid parameters (name size %zu)", name_length);
        errno = ENAMETOOLONG;
        return 1;
    }
    return storage->ops->rename(storage, id, id_length, name, name_length);
}

ob_kek *ob_kek_storage_find(ob_kek_storage *storage, const uint8_t *id, size_t id_length)
{
    return storage->ops->find(storage, id, id_length);
}

void ob_kek_storage_remove_all(ob_kek_storage *storage)
{
    storage->ops->remove_all(storage);
}

int ob_kek_storage_contains(ob_kek_storage *storage, const uint8_t *id, size_t id_length)
{
    /* Only contains and for_each may be NULL in the ops table; the other entries are called
       without a check. */
    if (storage->ops->contains == NULL)
        return -1;
    return storage->ops->contains(storage, id, id_length);
}

void ob_kek_storage_for_each(ob_kek_storage *storage, ob_kek_storage_callback callback,
                             void *user)
{
    if (storage->ops->for_each == NULL)
        return;
    storage->ops->for_each(storage, callback, user);
}

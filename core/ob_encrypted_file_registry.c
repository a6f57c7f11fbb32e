/*
 * The process-wide registry of encrypted files: one ob_encrypted_file per stored file (device
 * and inode), shared by every handle that opens it. The list holds no reference; an object
 * leaves it when its last reference is dropped. The registry lock is taken before any
 * object's lock, never after.
 */
#include "ob_encrypted_file.h"

#include <stdatomic.h>

void ob_encrypted_file_destroy(ob_encrypted_file *file);

static pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
static ob_encrypted_file *registry_head;
static ob_encrypted_file *registry_tail;

static int is_linked(const ob_encrypted_file *file)
{
    return file->registry_prev != NULL || registry_head == file;
}

/* Idempotent: an object that is not linked is left alone. */
static void unlink_locked(ob_encrypted_file *file)
{
    if (!is_linked(file))
        return;
    if (file->registry_prev != NULL)
        file->registry_prev->registry_next = file->registry_next;
    else
        registry_head = file->registry_next;
    if (file->registry_next != NULL)
        file->registry_next->registry_prev = file->registry_prev;
    else
        registry_tail = file->registry_prev;
    file->registry_prev = NULL;
    file->registry_next = NULL;
}

/* Device and inode never change after creation, so the walk reads them without the object's lock. */
static ob_encrypted_file *find_locked(dev_t st_dev, ino_t st_ino)
{
    for (ob_encrypted_file *entry = registry_head; entry != NULL; entry = entry->registry_next)
        if (entry->st_dev == st_dev && entry->st_ino == st_ino)
            return entry;
    return NULL;
}

void ob_encrypted_file_release(ob_encrypted_file *file)
{
    if (file == NULL)
        return;
    int last = 0;
    pthread_mutex_lock(&registry_lock);
    if (atomic_fetch_sub(&file->refcount, 1) == 1) {
        unlink_locked(file);
        last = 1;
    }
    pthread_mutex_unlock(&registry_lock);
    if (last)
        ob_encrypted_file_destroy(file);
}

ob_encrypted_file *ob_encrypted_file_registry_find(dev_t st_dev, ino_t st_ino)
{
    pthread_mutex_lock(&registry_lock);
    ob_encrypted_file *entry = find_locked(st_dev, st_ino);
    if (entry != NULL)
        atomic_fetch_add(&entry->refcount, 1);
    pthread_mutex_unlock(&registry_lock);
    return entry;
}

ob_encrypted_file *ob_encrypted_file_registry_add(ob_encrypted_file *file)
{
    if (file == NULL)
        return NULL;
    pthread_mutex_lock(&registry_lock);
    ob_encrypted_file *entry = find_locked(file->st_dev, file->st_ino);
    if (entry != NULL && entry != file) {
        atomic_fetch_add(&entry->refcount, 1);
    } else if (entry == NULL) {
        pthread_mutex_lock(&file->lock);
        file->registry_prev = registry_tail;
        file->registry_next = NULL;
        if (registry_tail != NULL)
            registry_tail->registry_next = file;
        else
            registry_head = file;
        registry_tail = file;
        pthread_mutex_unlock(&file->lock);
        entry = file;
    }
    pthread_mutex_unlock(&registry_lock);
    return entry;
}

void ob_encrypted_file_registry_remove(dev_t st_dev, ino_t st_ino)
{
    pthread_mutex_lock(&registry_lock);
    ob_encrypted_file *entry = find_locked(st_dev, st_ino);
    if (entry != NULL)
        unlink_locked(entry);
    pthread_mutex_unlock(&registry_lock);
}

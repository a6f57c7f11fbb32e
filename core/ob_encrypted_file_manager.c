#include "ob_encrypted_file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "ob_encrypted_file.h"
#include "ob_encrypted_file_header.h"
#include "ob_kek.h"
#include "ob_kek_derive.h"
#include "ob_logger.h"
#include "ob_providers.h"
#include "ob_read_ahead.h"
#include "ob_crypto_threads.h"
#include "ob_utils.h"
#include "ob_write_beside.h"
#include "ob_written_digest.h"

OB_LOG_CATEGORY("EncryptedFileManager")

/*
 * Argon2 parameters a file may ask the reader to derive with: a small margin over what the
 * programs write (262144 KiB, 5 passes, 1 lane). Larger ones are refused before deriving, so a
 * header cannot demand unbounded time and memory. The lanes are bounded by the most threads
 * the core gives one file; the bound is the same on every machine, so a file opens everywhere
 * or nowhere.
 */
#define ARGON2_MAX_MEMORY_KIB 1048576u
#define ARGON2_MAX_ITERATIONS 16u
#define ARGON2_MAX_PARALLELISM OB_CRYPTO_MAX_THREADS

/* Opening an input never blocks (FIFOs, devices) and never acquires a terminal. */
#define INPUT_FLAGS (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)

struct ob_encrypted_file_manager {
    ob_file_handle *factory;
    ob_kek_storage *storage;
    ob_passphrase_callback passphrase_callback;
    void *passphrase_user_data;
    ob_atomic_int refcount;
    ob_left_behind left_behind; /* a file the last operation left in a folder, and what it holds */
    char *output;               /* the last operation's output, when it took its final name */
    int unsynced;               /* 1 when that name is not known to be on disk */
    int access_not_given;       /* 1 when the output keeps its owner's access alone */
    mode_t final_mode;          /* the access it should have had */
    int digest_output; /* encryptions digest what they write */
    ob_written_digest *written; /* the digest of the last encryption's output, or NULL */
};

size_t ob_header_size(void)
{
    return OB_HEADER_SIZE;
}

size_t ob_kek_name_max_size(void)
{
    return OB_HEADER_KEK_NAME_FIELD_SIZE;
}

size_t ob_kek_id_max_size(void)
{
    return OB_HEADER_KEK_ID_FIELD_SIZE;
}

ob_encrypted_file_manager *ob_encrypted_file_manager_create(ob_file_handle *factory,
                                                            ob_kek_storage *storage)
{
    if (factory == NULL) {
        errno = EINVAL;
        return NULL;
    }
    ob_encrypted_file_manager *manager = calloc(1, sizeof *manager);
    if (manager == NULL)
        return NULL;
    ob_file_handle_addref(factory);
    manager->factory = factory;
    if (storage != NULL)
        ob_kek_storage_addref(storage);
    manager->storage = storage;
    atomic_init(&manager->refcount, 1);
    return manager;
}

void ob_encrypted_file_manager_addref(ob_encrypted_file_manager *manager)
{
    if (manager != NULL)
        atomic_fetch_add(&manager->refcount, 1);
}

void ob_encrypted_file_manager_release(ob_encrypted_file_manager *manager)
{
    if (manager == NULL || atomic_fetch_sub(&manager->refcount, 1) != 1)
        return;
    ob_file_handle_release(manager->factory);
    ob_kek_storage_release(manager->storage);
    ob_left_behind_clear(&manager->left_behind);
    free(manager->output);
    ob_written_digest_release(manager->written);
    free(manager);
}

ob_file_handle *ob_encrypted_file_manager_get_factory(ob_encrypted_file_manager *manager)
{
    return manager == NULL ? NULL : manager->factory;
}

ob_kek_storage *ob_encrypted_file_manager_get_storage(ob_encrypted_file_manager *manager)
{
    return manager == NULL ? NULL : manager->storage;
}

const char *ob_encrypted_file_manager_left_behind(const ob_encrypted_file_manager *manager)
{
    return manager == NULL ? NULL : manager->left_behind.path;
}

void ob_encrypted_file_manager_outcome(const ob_encrypted_file_manager *manager, ob_write_outcome *out)
{
    memset(out, 0, sizeof *out);
    if (manager == NULL)
        return;
    out->left_behind = manager->left_behind.path;
    out->left_holds = manager->left_behind.path != NULL ? manager->left_behind.holds : OB_LEFT_NOTHING;
    out->output = manager->output;
    out->unsynced = manager->unsynced;
    out->access_not_given = manager->access_not_given;
    out->final_mode = manager->final_mode;
}

/* Every operation begins with an empty record of what it left. */
static void forget_left_behind(ob_encrypted_file_manager *manager)
{
    ob_left_behind_clear(&manager->left_behind);
    free(manager->output);
    manager->output = NULL;
    manager->unsynced = 0;
    manager->access_not_given = 0;
    manager->final_mode = 0;
}

void ob_encrypted_file_manager_set_output_digest(ob_encrypted_file_manager *manager, int on)
{
    if (manager != NULL)
        manager->digest_output = on != 0;
}

int ob_encrypted_file_manager_output_digest(ob_encrypted_file_manager *manager, uint8_t *out, struct stat *st)
{
    return manager != NULL && out != NULL && ob_written_digest_result(manager->written, out, st);
}

static void forget_output_digest(ob_encrypted_file_manager *manager)
{
    ob_written_digest_release(manager->written);
    manager->written = NULL;
}

void ob_encrypted_file_manager_set_passphrase_callback(ob_encrypted_file_manager *manager,
                                                       ob_passphrase_callback callback,
                                                       void *user_data)
{
    if (manager == NULL)
        return;
    manager->passphrase_callback = callback;
    manager->passphrase_user_data = user_data;
}

/* ---- KEK of a header ---- */

static int checksum_matches(ob_kek *kek, const ob_encrypted_file_header *header)
{
    ob_const_buffer expected, actual;
    ob_encrypted_file_header_get_kek_checksum(header, &expected);
    if (ob_kek_get_checksum(kek, ob_encrypted_file_header_get_mode(header), &actual) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_kek_get_checksum failed");
        return 0;
    }
    if (actual.size != expected.size || memcmp(actual.data, expected.data, expected.size) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid checksum");
        return 0;
    }
    return 1;
}

/* The stored KEK of the header's id when its checksum matches the header's, else NULL. */
static ob_kek *ob_encrypted_file_manager_find_kek(ob_encrypted_file_manager *manager,
                                                  const ob_encrypted_file_header *header)
{
    ob_const_buffer id;
    ob_encrypted_file_header_get_kek_id(header, &id);
    ob_kek *kek = manager->storage != NULL ? ob_kek_storage_find(manager->storage, id.data, id.size) : NULL;
    if (kek == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "KEK not available");
        return NULL;
    }
    if (!checksum_matches(kek, header)) {
        ob_kek_release(kek);
        return NULL;
    }
    return kek;
}

/* The progress callback of the operation that opens a file, asked while a key is derived. */
typedef struct stop_request {
    ob_progress_callback progress;
    void *user_data;
    int64_t total;
} stop_request;

static int derivation_stop(void *user_data)
{
    const stop_request *request = user_data;
    return request != NULL && request->progress != NULL
           && request->progress(0, request->total, request->user_data) != 0;
}

/*
 * Rebuilds the KEK of a pass-phrase-derived file from the header's Argon2 record and the
 * pass-phrase the callback gives, checks it against the header's checksum (a wrong pass-phrase
 * fails here) and adds it to the storage. Returns the verified KEK, or NULL with errno ENOKEY,
 * EILSEQ for Argon2 parameters beyond what a reader derives with (refused before the
 * pass-phrase is asked for), or ECANCELED when the progress callback stopped the derivation.
 */
static ob_kek *passphrase_road(ob_encrypted_file_manager *manager,
                               const ob_encrypted_file_header *header, const stop_request *stop)
{
    int mode = ob_encrypted_file_header_get_mode(header);
    ob_const_buffer id, name;
    ob_encrypted_file_header_get_kek_id(header, &id);
    ob_encrypted_file_header_get_kek_name(header, &name);
    char *passphrase = NULL;
    ob_kek_extension *extension = NULL;
    ob_kek_params params = { 0 };
    ob_kek *kek = NULL;
    int error = ENOKEY;

    if (mode != OB_MODE_CBC && mode != OB_MODE_XTS)
        goto done;
    if (ob_encrypted_file_header_get_kek_extension(header, &extension) != 0 || extension == NULL
        || extension->type != OB_KEK_EXTENSION_ARGON2)
        goto done;
    if (extension->memory_kib > ARGON2_MAX_MEMORY_KIB || extension->iterations > ARGON2_MAX_ITERATIONS
        || extension->parallelism > ARGON2_MAX_PARALLELISM) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR,
               "Argon2 parameters of the file exceed the limits (%u KiB, %u passes, %u lanes)",
               (unsigned)extension->memory_kib, (unsigned)extension->iterations,
               (unsigned)extension->parallelism);
        error = EILSEQ;
        goto done;
    }
    if (manager->passphrase_callback(id, name, &passphrase, manager->passphrase_user_data) != 0
        || passphrase == NULL)
        goto done;
    if (ob_kek_derive_from_extension_stoppable(passphrase, id, name, OB_CIPHER_AES, extension, &params,
                                               derivation_stop, (void *)stop)
        != 0) {
        if (errno == ECANCELED) {
            ob_log(OB_LOGGER(), OB_LOG_DEBUG, "key derivation stopped");
            error = ECANCELED;
        }
        goto done;
    }
    extension = NULL; /* owned by params now */
    kek = memory_kek_create(params.id, params.id_length, params.name, params.name_length, params.code,
                            params.extension, params.key, params.key_length);
    if (kek == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "memory_kek_create failed");
        goto done;
    }
    if (!checksum_matches(kek, header)) {
        ob_kek_release(kek);
        kek = NULL;
        goto done;
    }
    if (manager->storage != NULL
        && ob_kek_storage_add(manager->storage, params.id, params.id_length, params.name,
                              params.name_length, params.code, params.extension, params.key,
                              params.key_length)
               != 0) {
        ob_kek_release(kek);
        kek = NULL;
    }
done:
    if (passphrase != NULL) {
        size_t length = strlen(passphrase);
        ob_wipe(passphrase, length, 0, length);
        free(passphrase);
    }
    ob_kek_extension_free(extension);
    ob_kek_params_clear(&params);
    if (kek == NULL)
        errno = error;
    return kek;
}

/* The stored KEK of the header, or the one its pass-phrase gives; NULL with errno (ENOKEY, or
 * as the pass-phrase road says). */
static ob_kek *obtain_kek(ob_encrypted_file_manager *manager, const ob_encrypted_file_header *header,
                          const stop_request *stop)
{
    ob_kek *kek = ob_encrypted_file_manager_find_kek(manager, header);
    if (kek != NULL)
        return kek;
    if (ob_encrypted_file_header_has_kek_extension(header) && manager->passphrase_callback != NULL)
        return passphrase_road(manager, header, stop);
    errno = ENOKEY;
    return NULL;
}

/* ---- opening ---- */

static int read_header(ob_file_handle *plain, ob_encrypted_file_header *header)
{
    ssize_t count = ob_file_handle_read(plain, header->bytes, OB_HEADER_SIZE, 0);
    if (count == OB_HEADER_SIZE)
        return 0;
    if (count >= 0)
        errno = EINVAL;
    return -1;
}

/* Reads and checks the header, finds the KEK, unwraps the DEK and makes the sector layer. */
static ob_encrypted_file *open_layer(ob_encrypted_file_manager *manager, ob_file_handle *plain,
                                     const struct stat *st, const stop_request *stop)
{
    ob_encrypted_file_header *header = calloc(1, sizeof *header);
    if (header == NULL)
        return NULL;
    ob_kek *kek = NULL;
    ob_dek *dek = NULL;
    ob_encrypted_file *file = NULL;
    int error = 0;

    if (read_header(plain, header) != 0) {
        error = errno;
        goto done;
    }
    if (!ob_encrypted_file_header_is_valid(header)
        || ob_encrypted_file_header_get_algorithm(header) != OB_HEADER_CIPHER_AES) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid or unsupported file header");
        error = EINVAL;
        goto done;
    }
    if (!ob_encrypted_file_header_lengths_are_valid(header)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid lengths in file header");
        error = EINVAL;
        goto done;
    }
    int mode = ob_encrypted_file_header_get_mode(header);
    if (mode != OB_MODE_CBC && mode != OB_MODE_XTS) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid mode: %d", mode);
        error = EINVAL;
        goto done;
    }
    uint32_t variant = ob_encrypted_file_header_get_variant(header);
    /* A password-derived file always carries the integrity hash, whatever its version; one
     * without it has had its version or variant rewritten. */
    if (ob_encrypted_file_header_lacks_integrity_hash(header)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "integrity hash missing in password-derived file");
        error = EILSEQ;
        goto done;
    }
    if (!ob_encrypted_file_header_is_intact(header)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "damaged file header");
        error = EILSEQ;
        goto done;
    }
    ob_encrypted_file_header_convert_legacy_id(header);

    kek = obtain_kek(manager, header, stop);
    if (kek == NULL) {
        error = errno;
        goto done;
    }
    ob_const_buffer wrapped;
    ob_encrypted_file_header_get_wrapped_dek(header, &wrapped);
    dek = ob_kek_unwrap_dek(kek, mode, wrapped, NULL);
    if (dek == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not unwrap DEK");
        error = ENOKEY;
        goto done;
    }
    file = ob_encrypted_file_create(header, dek, st->st_dev, st->st_ino,
                                    variant == OB_HEADER_VARIANT_HASHED ? OB_HASH_VERIFY : OB_HASH_NONE);
    if (file == NULL) {
        error = errno != 0 ? errno : EIO;
        goto done;
    }
    header = NULL;
    dek = NULL;
done:
    ob_kek_release(kek);
    ob_dek_destroy(dek);
    ob_encrypted_file_header_destroy(header);
    if (file == NULL)
        errno = error != 0 ? error : EIO;
    return file;
}

/* A registered object is shared only with a caller that has the file's KEK too. */
static int recheck_kek(ob_encrypted_file_manager *manager, ob_encrypted_file *file, const stop_request *stop)
{
    ob_encrypted_file_header header;
    pthread_mutex_lock(&file->lock);
    memcpy(&header, file->header, sizeof header);
    pthread_mutex_unlock(&file->lock);
    ob_kek *kek = obtain_kek(manager, &header, stop);
    if (kek == NULL)
        return -1;
    ob_kek_release(kek);
    return 0;
}

/* As ob_encrypted_file_manager_open; stop, when given, may end a key derivation on the way. */
static ob_file_handle *open_stoppable(ob_encrypted_file_manager *manager, ob_file_handle *plain,
                                      const stop_request *stop)
{
    if (manager == NULL || plain == NULL) {
        errno = EINVAL;
        return NULL;
    }
    struct stat st;
    if (ob_file_handle_fgetattr(plain, &st) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "stat failed: %s", strerror(errno));
        return NULL;
    }
    if (!S_ISREG(st.st_mode)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "cannot open non-regular file");
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return NULL;
    }
    if (st.st_size < OB_HEADER_SIZE) {
        errno = EINVAL;
        return NULL;
    }
    ob_encrypted_file *file = ob_encrypted_file_registry_find(st.st_dev, st.st_ino);
    if (file != NULL) {
        if (recheck_kek(manager, file, stop) != 0) {
            int error = errno;
            ob_encrypted_file_release(file);
            errno = error;
            return NULL;
        }
    } else {
        file = open_layer(manager, plain, &st, stop);
        if (file == NULL)
            return NULL;
        ob_encrypted_file *registered = ob_encrypted_file_registry_add(file);
        if (registered != file) {
            ob_encrypted_file_release(file);
            file = registered;
        }
    }
    ob_file_handle *handle = encrypted_file_handle_create(file, plain);
    if (handle == NULL) {
        int error = errno != 0 ? errno : ENOMEM;
        ob_encrypted_file_release(file);
        errno = error;
    }
    return handle;
}

ob_file_handle *ob_encrypted_file_manager_open(ob_encrypted_file_manager *manager, ob_file_handle *plain)
{
    return open_stoppable(manager, plain, NULL);
}

ob_file_handle *ob_encrypted_file_manager_open_path(ob_encrypted_file_manager *manager,
                                                    const char *path, int flags)
{
    if (manager == NULL || path == NULL) {
        errno = EINVAL;
        return NULL;
    }
    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    ob_file_handle *plain = ob_file_handle_open(manager->factory, path, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    if (plain == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "factory did not return a file handle for %s: %s", path,
               strerror(errno));
        return NULL;
    }
    ob_file_handle *handle = ob_encrypted_file_manager_open(manager, plain);
    if (handle == NULL) {
        int error = errno;
        ob_file_handle_release(plain);
        errno = error;
    }
    return handle;
}

/* ---- creating ---- */

static int header_cipher(int cipher)
{
    switch (cipher) {
    case OB_CIPHER_AES:
        return OB_HEADER_CIPHER_AES;
    case OB_CIPHER_DES_EDE:
        return OB_HEADER_CIPHER_DES_EDE;
    case OB_CIPHER_IDEA:
        return OB_HEADER_CIPHER_IDEA;
    default:
        return OB_HEADER_CIPHER_NONE;
    }
}

/* Removes an output file, reached through folder (ob_write_beside_remove); a name that cannot be
 * removed is recorded as the operation's file left behind. errno keeps the failure that led here. */
static void remove_output(ob_encrypted_file_manager *manager, ob_file_handle *folder, const char *folder_text,
                          const char *path)
{
    ob_write_beside_remove(folder, folder_text, path, &manager->left_behind);
}

/*
 * The creation step: a new header and DEK for the stored KEK, the file opened through the
 * factory (made private at once when private_file is set), the header written, and the sector
 * layer over it. A file this step created is removed again when a later part of it fails.
 */
static ob_file_handle *create_encrypted(ob_encrypted_file_manager *manager, ob_file_handle *folder,
                                        const char *folder_text, const char *path, int flags,
                                        mode_t permissions, int private_file, const uint8_t *kek_id,
                                        size_t kek_id_length, int mode, ob_written_digest *digest)
{
    if ((flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    int creates = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    ob_kek *kek = NULL;
    ob_encrypted_file_header *header = NULL;
    ob_wrapped_dek wrapped = { 0 };
    ob_buffer name = { 0 };
    ob_file_handle *plain = NULL;
    ob_file_handle *result = NULL;
    int opened = 0;
    int error = EIO;

    if (kek_id == NULL || (mode != OB_MODE_CBC && mode != OB_MODE_XTS)) {
        error = EINVAL;
        goto done;
    }
    kek = manager->storage != NULL ? ob_kek_storage_find(manager->storage, kek_id, kek_id_length) : NULL;
    if (kek == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "not available");
        error = ENOKEY;
        goto done;
    }
    int hashed = ob_kek_has_argon2_extension(kek);
    header = ob_encrypted_file_header_create(hashed ? OB_HEADER_VARIANT_HASHED : OB_HEADER_VARIANT_PLAIN);
    if (header == NULL)
        goto done;
    if (ob_kek_generate_dek(kek, mode, &wrapped) != 0)
        goto done;
    ob_const_buffer id, checksum;
    ob_kek_get_id(kek, &id);
    if (ob_kek_copy_name(kek, &name) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_kek_copy_name failed");
        goto done;
    }
    if (ob_kek_get_checksum(kek, mode, &checksum) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_kek_get_checksum failed");
        goto done;
    }
    ob_dek_info info = {
        .wrapped_dek = wrapped.wrapped,
        .wrapped_dek_length = wrapped.wrapped_length,
        .dek_length = wrapped.plain_length,
        .kek_id = id.data,
        .kek_id_length = id.size,
        .kek_name = name.data,
        .kek_name_length = name.size,
        .kek_checksum = checksum.data,
        .kek_checksum_length = checksum.size,
        .cipher = header_cipher(wrapped.cipher),
        .mode = mode,
        .extension = ob_kek_get_extension(kek),
    };
    if (ob_encrypted_file_header_set_dek_info(header, &info) != 0) {
        error = EINVAL;
        goto done;
    }

    plain = ob_file_handle_open(folder, path, flags, permissions);
    if (plain == NULL) {
        error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "factory did not return a file handle for %s: %s", path,
               strerror(error));
        goto done;
    }
    opened = 1;
    /* What is written from here on is digested as it goes by. */
    if (digest != NULL && (plain = ob_written_digest_wrap(digest, plain)) == NULL) {
        error = errno;
        goto done;
    }
    if (private_file && ob_write_beside_make_private(plain, path) != 0) {
        error = errno;
        goto done;
    }
    struct stat st;
    if (ob_file_handle_fgetattr(plain, &st) != 0) {
        error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "stat failed for %s: %s", path, strerror(error));
        goto done;
    }
    ob_encrypted_file_registry_remove(st.st_dev, st.st_ino);
    ssize_t written = ob_file_handle_write(plain, header->bytes, OB_HEADER_SIZE, 0);
    if (written != OB_HEADER_SIZE) {
        error = written < 0 ? errno : EIO;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_write failed");
        goto done;
    }
    ob_encrypted_file *file = ob_encrypted_file_create(header, wrapped.dek, st.st_dev, st.st_ino,
                                                       hashed ? OB_HASH_COMPUTE : OB_HASH_NONE);
    if (file == NULL) {
        error = errno != 0 ? errno : EIO;
        goto done;
    }
    header = NULL;
    wrapped.dek = NULL;
    ob_encrypted_file *registered = ob_encrypted_file_registry_add(file);
    if (registered != file) {
        ob_encrypted_file_release(file);
        file = registered;
    }
    result = encrypted_file_handle_create(file, plain);
    if (result == NULL) {
        error = errno != 0 ? errno : ENOMEM;
        ob_encrypted_file_release(file);
        goto done;
    }
    plain = NULL; /* owned by the encrypted handle */
done:
    if (result == NULL && opened && creates)
        remove_output(manager, folder, folder_text, path);
    ob_file_handle_release(plain);
    ob_kek_release(kek);
    ob_encrypted_file_header_destroy(header);
    ob_dek_destroy(wrapped.dek);
    free(wrapped.wrapped);
    free(name.data);
    if (result == NULL)
        errno = error;
    return result;
}

ob_file_handle *ob_encrypted_file_manager_create_file(ob_encrypted_file_manager *manager,
                                                      const char *path, int flags,
                                                      mode_t permissions, const uint8_t *kek_id,
                                                      size_t kek_id_length, int mode)
{
    if (manager == NULL || path == NULL) {
        errno = EINVAL;
        return NULL;
    }
    return create_encrypted(manager, manager->factory, NULL, path, flags | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            permissions, 0, kek_id, kek_id_length, mode, NULL);
}

/* Records the text of the output that took its final name in the last operation. */
static void remember_output(ob_encrypted_file_manager *manager, const char *path)
{
    free(manager->output);
    manager->output = strdup(path);
}

/* ---- the copy ---- */

typedef struct copy_job {
    ob_encrypted_file_manager *manager;
    ob_file_handle *source;       /* plain or encrypted, readable */
    ob_file_handle *source_file;  /* the plain file of the source, whose access a new output takes */
    const struct stat *source_st; /* plain size, permission bits, device and inode */
    const struct stat *file_st;   /* the source's file from its descriptor before its first read */
    const char *source_path;
    const ob_place *source_place;    /* the folder the source was opened in */
    const char *destination;      /* a path through the factory, or a single name in folder */
    ob_file_handle *folder;       /* when given, the destination's folder, opened by the caller */
    const struct stat *replaces;  /* with folder: the one file that may be replaced, or NULL */
    int overwrite;
    int encrypt;
    const uint8_t *kek_id;
    size_t kek_id_length;
    int mode;
    ob_progress_callback progress;
    void *user_data;
} copy_job;

/* Creates the output exclusively in its folder, readable and writable by the user alone whatever
 * the folder's default access list says: the encrypted creation step or a plain file (the
 * creation callback of the copy's temporary; user_data is the copy_job). */
static ob_file_handle *create_output(const ob_place *at, const char *name, const char *text, void *user_data)
{
    const copy_job *job = user_data;
    int flags = (job->encrypt ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, job->encrypt ? "encrypting file %s in (temporary) file %s"
                                                   : "decrypting file %s in (temporary) file %s",
           job->source_path, text);
    if (job->encrypt)
        return create_encrypted(job->manager, at->folder, at->folder_path, name, flags, 0600, 1, job->kek_id,
                                job->kek_id_length, job->mode, job->manager->written);
    return ob_write_beside_create_private(at, name, text, &job->manager->left_behind);
}

/* Files at least this large are read ahead on a thread of their own while the output is
 * written: below it the thread costs more than it saves. */
#define READ_AHEAD_MIN_SIZE (2 * (int64_t)OB_READ_AHEAD_BLOCK_SIZE)

/*
 * Moves the bytes to output, or reads and discards them when output is NULL; errno set on
 * failure. The source is read until it ends, and the copy succeeds only when it held exactly
 * the size taken before the copy: a source that grew or shrank meanwhile (another program wrote
 * to it) fails with ESTALE instead of being cut short. Reaching the end makes an encrypted source verify its integrity hash.
 *
 * With more than one thread for the core, a large source is read ahead by a thread of its own,
 * so that reading (for an encrypted source also its sector work and hash) and writing (for an
 * encrypted output also its sector work and hash) go on side by side.
 */
static int copy_data(const copy_job *job, ob_file_handle *output)
{
    int64_t size = job->source_st->st_size;
    /* The reader is the thread that ob_sector_threads leaves beside the sector work. */
    int threaded = ob_sector_threads() < ob_crypto_threads() && size >= READ_AHEAD_MIN_SIZE;
    ob_read_ahead *reader = ob_read_ahead_create(job->source, threaded);
    if (reader == NULL)
        return -1;
    int64_t offset = 0;
    int result = -1;
    for (;;) {
        const uint8_t *block = NULL;
        ssize_t count = ob_read_ahead_next(reader, &block);
        if (count < 0)
            goto done;
        if (count == 0)
            break;
        if (offset + count > size) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "source size changed while copying");
            errno = ESTALE;
            goto done;
        }
        /* Written in one call, so that an encrypted output overlaps its steps, and reported
         * step by step. */
        ssize_t written = output == NULL ? count : ob_file_handle_write(output, block, (size_t)count, offset);
        if (written != count) {
            if (written >= 0)
                errno = EIO;
            goto done;
        }
        int64_t block_end = offset + count;
        while (offset < block_end) {
            offset = block_end - offset < OB_READ_AHEAD_STEP_SIZE ? block_end
                                                                  : offset + OB_READ_AHEAD_STEP_SIZE;
            if (job->progress != NULL && job->progress(offset, size, job->user_data) != 0) {
                errno = ECANCELED;
                goto done;
            }
        }
    }
    if (offset != size) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "source size changed while copying");
        errno = ESTALE;
        goto done;
    }
    result = 0;
done:;
    int error = errno;
    ob_read_ahead_destroy(reader);
    errno = error;
    return result;
}

/* Logs "<what> <path>" and fails with error. */
static int fail_with(int error, const char *what, const char *path)
{
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "%s %s", what, path);
    errno = error;
    return -1;
}

/*
 * Finds the place the destination of a copy by path is written to, and opens its folder once.
 * A destination that is the source itself through symbolic links is followed to the file they
 * name (*followed set); a destination in the folder the source was opened in uses that folder.
 */
static int destination_place(const copy_job *job, ob_place *out, int *followed)
{
    ob_encrypted_file_manager *manager = job->manager;
    const char *destination = job->destination;
    struct stat st, end;
    *followed = 0;
    /* Only this choice is made by path; what stands at the name is looked at again in the folder. */
    if (ob_file_handle_lstat(manager->factory, destination, &st) == 0 && S_ISLNK(st.st_mode)
        && ob_file_handle_getattr(manager->factory, destination, &end) == 0
        && end.st_dev == job->source_st->st_dev && end.st_ino == job->source_st->st_ino) {
        /* The chain is followed to the folder that holds its end, opened once on the way. */
        ob_resolved target;
        if (ob_file_handle_resolve(manager->factory, destination, OB_RESOLVE_FOLLOW_LAST, &target) != 0)
            return fail_with(errno, "could not follow the link", destination);
        memset(out, 0, sizeof *out);
        out->folder = target.folder;
        out->name = target.name;
        out->folder_path = target.folder_path;
        *followed = 1;
        return 0;
    }
    const char *path = destination;
    char *folder = ob_path_folder(path);
    char *source_folder = ob_path_folder(job->source_path);
    int result;
    if (folder == NULL || source_folder == NULL) {
        errno = ENOMEM;
        result = -1;
    } else if (job->source_place != NULL && strcmp(folder, source_folder) == 0) {
        const char *slash = strrchr(path, '/');
        const char *name = slash == NULL ? path : slash + 1;
        result = *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0
                         ? (errno = EISDIR, -1)
                         : ob_place_beside(job->source_place, name, out);
    } else {
        result = ob_place_open(manager->factory, path, out);
    }
    int error = errno;
    if (result != 0)
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not open %s", path);
    free(folder);
    free(source_folder);
    errno = error;
    return result;
}

/*
 * Every output is written beside the file it becomes (ob_write_beside.h): to a new temporary file,
 * readable by the user alone, and synced; only then it gets its access in the form that still lets
 * no one else in, is renamed into place, is opened to its final access, and the folder is synced.
 * After a crash or a kill the final name therefore holds the old file, nothing, or the whole
 * result, never a part of it, and a temporary left behind is readable by the user alone. A
 * destination that did not exist when the copy began is never replaced: a file that appeared there
 * meanwhile makes the copy fail with EEXIST. A destination that did exist is replaced only while it
 * holds that same file (OB_TAKE_NAME_REPLACE_CHECKED): a file moved to the name meanwhile stays,
 * and the copy fails with EEXIST.
 *
 * The folder of the destination is opened once; the file is then reached only by its name in
 * that folder, so renaming or swapping a folder on its path cannot send any step elsewhere.
 *
 * A destination that is the source itself (the same file, also through a symbolic link) is
 * replaced in place: a chain of symbolic links is followed to the file it names, so the link
 * stays and its target changes, and a file with more than one name is refused (EMLINK), since
 * its old content would stay under the other names.
 */
static int copy_file(const copy_job *job)
{
    ob_place dest = { 0 };
    int followed = 0;
    char *path = NULL;
    char *temporary = NULL;
    char *temporary_text = NULL;
    ob_file_handle *old = NULL;
    ob_file_handle *output = NULL;
    int result = -1;

    if (job->folder != NULL) {
        if (strchr(job->destination, '/') != NULL || job->destination[0] == '\0'
            || strcmp(job->destination, ".") == 0 || strcmp(job->destination, "..") == 0) {
            errno = EINVAL;
            return -1;
        }
        dest.name = strdup(job->destination);
        if (dest.name == NULL)
            return -1;
        ob_file_handle_addref(job->folder);
        dest.folder = job->folder;
    } else if (destination_place(job, &dest, &followed) != 0) {
        return -1;
    }
    path = ob_place_text(&dest, dest.name);
    if (path == NULL)
        goto done;

    struct stat st;
    int exists = ob_file_handle_lstat(dest.folder, dest.name, &st) == 0;
    if (!exists && errno != ENOENT) {
        fail_with(errno, "could not open", path);
        goto done;
    }
    int same = exists && S_ISREG(st.st_mode) && st.st_dev == job->source_st->st_dev
               && st.st_ino == job->source_st->st_ino;
    if (followed && !same) {
        fail_with(EINVAL, "could not follow the link", path);
        goto done;
    }
    /* In place by the source's own path: the name must still hold the file that was read. */
    if (job->folder == NULL && !same && strcmp(job->destination, job->source_path) == 0) {
        fail_with(exists ? EEXIST : ENOENT, "the file read is no longer at", path);
        goto done;
    }
    if (job->folder != NULL && job->replaces != NULL
        && (!exists || !S_ISREG(st.st_mode) || st.st_dev != job->replaces->st_dev
            || st.st_ino != job->replaces->st_ino)) {
        fail_with(exists ? EEXIST : ENOENT, "the file to replace is no longer at", path);
        goto done;
    }
    int replace = 0;
    int keep_mode = 0;
    if (exists) {
        if (S_ISDIR(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) {
            fail_with(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "cannot write to non-regular file", path);
            goto done;
        }
        if ((same || job->replaces != NULL) && st.st_nlink > 1) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "cannot replace %s in place: the file has %lu names", path,
                   (unsigned long)st.st_nlink);
            errno = EMLINK;
            goto done;
        }
        if (!same && !job->overwrite) {
            fail_with(EEXIST, "could not create", path);
            goto done;
        }
        replace = 1;
        keep_mode = S_ISREG(st.st_mode);
    }
    if (keep_mode && (old = ob_write_beside_open_replaced(&dest, &st, path)) == NULL)
        goto done;

    output = ob_write_beside_temporary(&dest, path, create_output, (void *)job, &job->manager->left_behind,
                                       &temporary);
    if (output == NULL)
        goto done;
    temporary_text = ob_place_text(&dest, temporary);
    if (temporary_text == NULL) {
        remove_output(job->manager, dest.folder, dest.folder_path, temporary);
        goto done;
    }

    /* The temporary stays readable by the user alone while it is written and until it has its
     * name; only then it is opened to its final access. Syncing an encrypted output also writes
     * its tail record and integrity hash. */
    result = copy_data(job, output);
    /* The data is complete and synced before the access is set: a write after it would take
     * the set-id bits away again. */
    if (result == 0)
        result = ob_file_handle_fsync(output);
    mode_t final_mode = 0;
    if (result == 0)
        result = keep_mode ? ob_write_beside_prepare_access(output, old, OB_ACCESS_OF_REPLACED, path, &final_mode)
                           : ob_write_beside_prepare_access(output, job->source_file, OB_ACCESS_OF_SOURCE, path,
                                                            &final_mode);
    if (result == 0)
        result = ob_file_handle_fsync(output);
    if (result != 0) {
        int error = errno != 0 ? errno : EIO;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "en-/decrypting file failed, could not write all data: %s",
               strerror(error));
        remove_output(job->manager, dest.folder, dest.folder_path, temporary);
        errno = error;
        goto done;
    }
    /* The output stays open: it is given its final access once it has its name. The file read in
     * place is replaced only while it holds what was read, and the file a caller checked only
     * while it holds what was checked: a file another program wrote into meanwhile stays. */
    int take = replace ? OB_TAKE_NAME_REPLACE_CHECKED : OB_TAKE_NAME_NEVER_REPLACE;
    const struct stat *checked = &st;
    if (same && job->file_st != NULL) {
        checked = job->file_st;
        take |= OB_TAKE_NAME_SAME_CONTENT;
    } else if (job->replaces != NULL) {
        checked = job->replaces;
        take |= OB_TAKE_NAME_SAME_CONTENT;
    }
    ob_left_behind *left = &job->manager->left_behind;
    if (ob_write_beside_take_name(&dest, temporary, path, take, checked, left) != 0) {
        int error = errno;
        /* The exchange back failed: the output holds the name, another program's file stands aside. */
        if (left->path != NULL && left->holds == OB_LEFT_OTHER_FILE)
            remember_output(job->manager, path);
        errno = error;
        result = -1;
        goto done;
    }
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "renamed temporary file %s to %s", temporary_text, path);
    remember_output(job->manager, path);
    result = 0;
    int late_error = 0;
    /* The output holds the name; a replaced file that stays beside it, an output that keeps its
     * owner's access alone, or a folder that could not be synced, still fails the run, so that it
     * is told. */
    if (left->path != NULL && left->holds == OB_LEFT_REPLACED_FILE) {
        late_error = left->error != 0 ? left->error : EIO;
        result = -1;
    }
    if (ob_write_beside_open_access(output, final_mode, path) != 0) {
        job->manager->access_not_given = 1;
        job->manager->final_mode = final_mode;
        if (late_error == 0)
            late_error = errno != 0 ? errno : EIO;
        result = -1;
    }
    if (ob_write_beside_sync_folder(&dest) != 0) {
        job->manager->unsynced = 1;
        if (late_error == 0)
            late_error = errno != 0 ? errno : EIO;
        result = -1;
    }
    errno = late_error;
done:;
    int error = errno;
    ob_file_handle_release(output);
    ob_file_handle_release(old);
    free(temporary);
    free(temporary_text);
    free(path);
    ob_place_clear(&dest);
    if (result != 0)
        errno = error != 0 ? error : EIO;
    return result;
}

/* ---- whole-file operations ---- */

/* Opens the folder of an input once and the input in it, without blocking, and checks that it
 * is a regular file; 1 on failure (nothing to release then). An input that is a symbolic link is
 * followed by hand, so a link another user may have planted is refused. */
static int open_input(ob_encrypted_file_manager *manager, const char *path, ob_place *at, ob_file_handle **out,
                      struct stat *st)
{
    if (ob_place_open(manager->factory, path, at) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not open %s", path);
        return 1;
    }
    ob_file_handle *handle = ob_file_handle_open_followed(manager->factory, at->folder, at->name, path, INPUT_FLAGS, 0);
    if (handle == NULL) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not open %s", path);
        ob_place_clear(at);
        errno = error;
        return 1;
    }
    if (ob_file_handle_fgetattr(handle, st) != 0) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_fgetattr failed");
        ob_file_handle_release(handle);
        ob_place_clear(at);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "cannot open non-regular file %s", path);
        ob_file_handle_release(handle);
        ob_place_clear(at);
        errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
        return 1;
    }
    *out = handle;
    return 0;
}

enum { FILE_PLAIN = 0, FILE_ENCRYPTED = 1, FILE_CUT_SHORT = 2, FILE_DAMAGED = 3 };

/* Reads up to length bytes from offset 0 until they are all there or the file ends; the count,
 * or -1 on a read error. */
static ssize_t read_start(ob_file_handle *handle, uint8_t *bytes, size_t length)
{
    size_t count = 0;
    while (count < length) {
        ssize_t got = ob_file_handle_read(handle, bytes + count, length - count, (off_t)count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        count += (size_t)got;
    }
    return (ssize_t)count;
}

/*
 * What the first bytes of a regular file make it: FILE_ENCRYPTED when its first 4096 bytes form
 * a valid and intact header (left in header); FILE_CUT_SHORT when it is shorter than a header
 * but begins with the header's opening line; FILE_DAMAGED when its header is valid but not
 * intact, or when it begins with the opening line and its header is not valid; FILE_PLAIN
 * otherwise; -1 on a read error.
 */
static int classify(ob_file_handle *handle, const struct stat *st, ob_encrypted_file_header *header)
{
    if (!S_ISREG(st->st_mode))
        return FILE_PLAIN;
    ssize_t count = read_start(handle, header->bytes, OB_HEADER_SIZE);
    if (count < 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_read failed: %s", strerror(errno));
        return -1;
    }
    int opening = ob_encrypted_file_header_has_opening_line(header->bytes, (size_t)count);
    if (count < OB_HEADER_SIZE)
        return opening ? FILE_CUT_SHORT : FILE_PLAIN;
    if (!ob_encrypted_file_header_is_valid(header))
        return opening ? FILE_DAMAGED : FILE_PLAIN;
    return ob_encrypted_file_header_is_intact(header) ? FILE_ENCRYPTED : FILE_DAMAGED;
}

/* 1 when the handle holds an encrypted file, 0 when a plain one, -1 with errno when it cannot
 * be read or is a damaged encrypted file (EILSEQ): cut short or with a header that is not
 * valid or not intact. Such a file is neither read nor encrypted again. */
static int starts_with_header(ob_file_handle *handle, const struct stat *st, const char *path)
{
    ob_encrypted_file_header header = { { 0 } };
    int kind = classify(handle, st, &header);
    if (kind == FILE_CUT_SHORT || kind == FILE_DAMAGED) {
        if (kind == FILE_CUT_SHORT)
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "file %s is an encrypted file cut short (%lld bytes)", path,
                   (long long)st->st_size);
        else
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "file %s is an encrypted file with a damaged header", path);
        errno = EILSEQ;
        return -1;
    }
    return kind < 0 ? -1 : kind == FILE_ENCRYPTED;
}

/* Replaces *source by an encrypted handle over it; its stat then gives the plain size. The
 * progress callback may stop a key derivation on the way (ECANCELED). */
static int open_encrypted_source(ob_encrypted_file_manager *manager, const char *path,
                                 ob_file_handle **source, struct stat *st, ob_progress_callback progress,
                                 void *user_data)
{
    stop_request stop = { progress, user_data,
                          st->st_size > OB_HEADER_SIZE ? (int64_t)st->st_size - OB_HEADER_SIZE : 1 };
    ob_file_handle *encrypted = open_stoppable(manager, *source, &stop);
    if (encrypted == NULL) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not open encrypted file %s", path);
        errno = error;
        return 1;
    }
    *source = encrypted;
    if (ob_file_handle_fgetattr(encrypted, st) != 0) {
        int error = errno;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not read encrypted file %s", path);
        errno = error;
        return 1;
    }
    return 0;
}

/* What a whole-file operation holds of its source until it ends. */
typedef struct source_hold {
    ob_place at;
    ob_file_handle *input; /* plain, or encrypted over file */
    ob_file_handle *file;  /* the plain file, one reference of its own */
} source_hold;

static int finish(source_hold *hold, int result)
{
    int error = errno;
    ob_file_handle_release(hold->input);
    ob_file_handle_release(hold->file);
    ob_place_clear(&hold->at);
    if (result != 0)
        errno = error != 0 ? error : EIO;
    return result;
}

/*
 * Encrypts (encrypt 1) or decrypts the source into the destination: a path through the factory,
 * or with folder a single name in that folder (then replaces, when given, is the one file there
 * that may be replaced, and without it the name must be free). An encrypted source is read
 * through its sector layer, so encrypting it gives a file encrypted once under the new KEK; a
 * plain source is not decrypted and the call succeeds without writing anything.
 */
static int process_file(ob_encrypted_file_manager *manager, const char *source, ob_file_handle *folder,
                        const char *destination, const struct stat *replaces, int overwrite, int encrypt,
                        const uint8_t *kek_id, size_t kek_id_length, int mode, ob_progress_callback progress,
                        void *user_data)
{
    if (manager == NULL || source == NULL || destination == NULL) {
        errno = EINVAL;
        return 1;
    }
    forget_left_behind(manager);
    forget_output_digest(manager);
    if (encrypt && manager->digest_output)
        manager->written = ob_written_digest_create(); /* none: the output is only not digested */
    source_hold hold = { { 0 }, NULL, NULL };
    struct stat st;
    int result = open_input(manager, source, &hold.at, &hold.input, &st);
    if (result != 0)
        return result;
    ob_file_handle_addref(hold.input);
    hold.file = hold.input;
    /* What the file held when it was opened, before its first byte is read: an in-place run
     * replaces it only while it still holds that. */
    const struct stat file_st = st;
    int encrypted = starts_with_header(hold.input, &st, source);
    if (encrypted < 0)
        return finish(&hold, -1);
    if (!encrypted && !encrypt) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "file %s is not encrypted", source);
        return finish(&hold, 0);
    }
    if (encrypted && open_encrypted_source(manager, source, &hold.input, &st, progress, user_data) != 0)
        return finish(&hold, 1);
    copy_job job = { manager,  hold.input, hold.file, &st,    &file_st,      source, &hold.at, destination,
                     folder,   replaces,   overwrite, encrypt, kek_id, kek_id_length, mode,     progress,
                     user_data };
    result = copy_file(&job);
    /* A digest is told only of a file that took the destination's name. */
    if (result != 0) {
        int error = errno;
        forget_output_digest(manager);
        errno = error;
    }
    return finish(&hold, result);
}

int ob_encrypted_file_manager_verify(ob_encrypted_file_manager *manager, const char *source,
                                     ob_progress_callback progress, void *user_data)
{
    if (manager == NULL || source == NULL) {
        errno = EINVAL;
        return 1;
    }
    forget_left_behind(manager);
    source_hold hold = { { 0 }, NULL, NULL };
    struct stat st;
    int result = open_input(manager, source, &hold.at, &hold.input, &st);
    if (result != 0)
        return result;
    int encrypted = starts_with_header(hold.input, &st, source);
    if (encrypted < 0)
        return finish(&hold, -1);
    if (!encrypted) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "file %s is not encrypted", source);
        errno = EINVAL;
        return finish(&hold, 1);
    }
    if (open_encrypted_source(manager, source, &hold.input, &st, progress, user_data) != 0)
        return finish(&hold, 1);
    copy_job job = { manager, hold.input, NULL, &st, NULL, source, &hold.at, NULL, NULL, NULL, 0, 0, NULL, 0, 0,
                     progress, user_data };
    if (copy_data(&job, NULL) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "verifying file %s failed: %s", source, strerror(errno));
        return finish(&hold, 1);
    }
    return finish(&hold, 0);
}

int ob_encrypted_file_manager_encrypt(ob_encrypted_file_manager *manager, const char *source,
                                      const char *destination, int overwrite,
                                      const uint8_t *kek_id, size_t kek_id_length, int mode,
                                      ob_progress_callback progress, void *user_data)
{
    return process_file(manager, source, NULL, destination, NULL, overwrite, 1, kek_id, kek_id_length, mode,
                        progress, user_data);
}

int ob_encrypted_file_manager_encrypt_at(ob_encrypted_file_manager *manager, const char *source,
                                         ob_file_handle *folder, const char *name, const struct stat *replaces,
                                         const uint8_t *kek_id, size_t kek_id_length, int mode,
                                         ob_progress_callback progress, void *user_data)
{
    if (folder == NULL || name == NULL) {
        errno = EINVAL;
        return 1;
    }
    return process_file(manager, source, folder, name, replaces, replaces != NULL, 1, kek_id, kek_id_length, mode,
                        progress, user_data);
}

int ob_encrypted_file_manager_decrypt(ob_encrypted_file_manager *manager, const char *source,
                                      const char *destination, int overwrite,
                                      ob_progress_callback progress, void *user_data)
{
    return process_file(manager, source, NULL, destination, NULL, overwrite, 0, NULL, 0, 0, progress, user_data);
}

int ob_encrypted_file_manager_decrypt_open(ob_encrypted_file_manager *manager, ob_file_handle *plain,
                                           const char *source_name, const char *destination, int overwrite,
                                           ob_progress_callback progress, void *user_data)
{
    if (manager == NULL || plain == NULL || source_name == NULL || destination == NULL) {
        errno = EINVAL;
        return 1;
    }
    forget_left_behind(manager);
    source_hold hold = { { 0 }, NULL, NULL };
    struct stat st;
    if (ob_file_handle_fgetattr(plain, &st) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_fgetattr failed");
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "cannot open non-regular file %s", source_name);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return 1;
    }
    const struct stat file_st = st;
    /* The hold takes references of its own: the caller keeps its handle. */
    ob_file_handle_addref(plain);
    hold.input = plain;
    ob_file_handle_addref(plain);
    hold.file = plain;
    int encrypted = starts_with_header(hold.input, &st, source_name);
    if (encrypted < 0)
        return finish(&hold, -1);
    if (!encrypted) {
        ob_log(OB_LOGGER(), OB_LOG_DEBUG, "file %s is not encrypted", source_name);
        return finish(&hold, 0);
    }
    if (open_encrypted_source(manager, source_name, &hold.input, &st, progress, user_data) != 0)
        return finish(&hold, 1);
    /* No folder of the source is known here: the destination's folder is opened by its path. */
    copy_job job = { manager, hold.input, hold.file, &st,      &file_st, source_name, NULL, destination,
                     NULL,    NULL,       overwrite, 0,        NULL,     0,           0,    progress,
                     user_data };
    return finish(&hold, copy_file(&job));
}

/* ---- file information ---- */

static int examine(ob_file_handle *plain, ob_file_info *info, ob_encrypted_file_header *header)
{
    struct stat st;
    if (ob_file_handle_fgetattr(plain, &st) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "ob_file_handle_fgetattr failed");
        return -1;
    }
    int kind = classify(plain, &st, header);
    if (kind <= FILE_PLAIN)
        return kind;
    if (info == NULL)
        return 1;
    if (kind == FILE_CUT_SHORT || kind == FILE_DAMAGED) {
        info->damaged = 1;
        return 1;
    }
    ob_encrypted_file_header_convert_legacy_id(header);
    ob_const_buffer id, name;
    ob_encrypted_file_header_get_kek_id(header, &id);
    ob_encrypted_file_header_get_kek_name(header, &name);
    if (info->kek_id != NULL)
        memcpy(info->kek_id, id.data, id.size);
    info->kek_id_length = id.size;
    if (info->kek_name != NULL)
        memcpy(info->kek_name, name.data, name.size);
    info->kek_name_length = name.size;
    switch (ob_encrypted_file_header_get_algorithm(header)) {
    case OB_HEADER_CIPHER_AES:
        info->cipher = OB_CIPHER_AES;
        break;
    case OB_HEADER_CIPHER_DES_EDE:
        info->cipher = OB_CIPHER_DES_EDE;
        break;
    case OB_HEADER_CIPHER_IDEA:
        info->cipher = OB_CIPHER_IDEA;
        break;
    default:
        info->cipher = 0;
    }
    info->supported = info->cipher == OB_CIPHER_AES;
    info->mode = ob_encrypted_file_header_get_mode(header);
    info->passphrase_derived = ob_encrypted_file_header_has_kek_extension(header);
    return 1;
}

int ob_encrypted_file_manager_get_handle_info(ob_file_handle *plain, ob_file_info *info)
{
    if (plain == NULL) {
        errno = EINVAL;
        return -1;
    }
    ob_encrypted_file_header header = { { 0 } };
    return examine(plain, info, &header);
}

int ob_encrypted_file_manager_get_file_info(ob_encrypted_file_manager *manager, const char *path,
                                            ob_file_info *info)
{
    if (manager == NULL || path == NULL) {
        errno = EINVAL;
        return -1;
    }
    ob_file_handle *plain = ob_file_handle_open(manager->factory, path, INPUT_FLAGS, 0);
    if (plain == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not open %s", path);
        return -1;
    }
    /* Zero-filled: a file cut short fills only its first bytes. */
    ob_encrypted_file_header header = { { 0 } };
    int result = examine(plain, info, &header);
    int error = errno;
    if (result == 1 && info != NULL) {
        ob_const_buffer id;
        ob_encrypted_file_header_get_kek_id(&header, &id);
        info->kek_available = manager->storage != NULL
                              && ob_kek_storage_contains(manager->storage, id.data, id.size) == 1;
    }
    ob_file_handle_release(plain);
    /* A failed examination keeps its cause for the caller. */
    if (result == -1)
        errno = error;
    return result;
}

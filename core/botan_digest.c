/*
 * MD5 and SHA-256 over Botan's hash functions.
 */
#include "botan_private.h"
#include "ob_logger.h"
#include "ob_providers.h"

#include <errno.h>
#include <stdlib.h>

OB_LOG_CATEGORY("Digest")

typedef struct botan_digest {
    /* base comes first so the ob_digest pointer handed out by digest_create can be cast back to
       botan_digest in every operation. */
    ob_digest base;
    botan_hash_t handle;
} botan_digest;

/* Botan name of a digest type, NULL for a type without one. */
static const char *digest_name(int type)
{
    /* Index 0 has no name, so type 0 is rejected like an out-of-range type; 1 is MD5, 2 is
       SHA-256, and 3 fails the bound check below. */
    static const char *const names[] = { NULL, "MD5", "SHA-256" };
    if (type < 0 || (size_t)type >= sizeof names / sizeof names[0])
        return NULL;
    return names[type];
}

static void digest_destroy(ob_digest *digest)
{
    if (digest == NULL)
        return;
    botan_digest *self = (botan_digest *)digest;
    botan_hash_destroy(self->handle);
    free(self);
}

static int digest_clear(ob_digest *digest)
{
    botan_digest *self = (botan_digest *)digest;
    /* Unlike update and final, a failure here returns Botan's own nonzero code rather than 1. */
    int result = botan_hash_clear(self->handle);
    if (result != 0)
        ob_botan_set_errno(result);
    return result;
}

static int digest_update(ob_digest *digest, const void *data, size_t length)
{
    botan_digest *self = (botan_digest *)digest;
    int result = botan_hash_update(self->handle, data, length);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_hash_update failed");
        ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

static int digest_final(ob_digest *digest, uint8_t *out)
{
    botan_digest *self = (botan_digest *)digest;
    /* A NULL out skips Botan and takes the failure path with errno EINVAL instead of EIO;
       otherwise out must hold the full digest, 16 bytes for MD5 or 32 for SHA-256. */
    int result = out == NULL ? BOTAN_FFI_ERROR_NULL_POINTER : botan_hash_final(self->handle, out);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_hash_final failed");
        if (out == NULL)
            errno = EINVAL;
        else
            ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

static const ob_digest_ops digest_ops = {
    digest_destroy,
    digest_clear,
    digest_update,
    digest_final,
};

static ob_digest *digest_create(int type)
{
    const char *name = digest_name(type);
    if (name == NULL) {
        errno = EINVAL;
        return NULL;
    }
    botan_digest *self = calloc(1, sizeof *self);
    if (self == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    int result = botan_hash_init(&self->handle, name, 0);
    /* No Botan object exists after a failed init, so only the calloc'd block is freed. */
    if (result != 0) {
        free(self);
        ob_botan_set_errno(result);
        return NULL;
    }
    /* ops is set only once the handle is ready, so a caller only ever gets back an object with a
       working hash. */
    self->base.ops = &digest_ops;
    return &self->base;
}

static int digest_compute(int type, const void *data, size_t length, uint8_t *out)
{
    const char *name = digest_name(type);
    if (name == NULL || out == NULL) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_hash_init failed");
        errno = EINVAL;
        return 1;
    }
    botan_hash_t handle;
    int result = botan_hash_init(&handle, name, 0);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_hash_init failed");
        ob_botan_set_errno(result);
        return 1;
    }
    /* status records the failure so that the handle is destroyed once on every path after a
       successful init. */
    int status = 0;
    result = botan_hash_update(handle, data, length);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_hash_update failed");
        status = 1;
    } else {
        result = botan_hash_final(handle, out);
        if (result != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_hash_final failed");
            status = 1;
        }
    }
    botan_hash_destroy(handle);
    /* result still holds the code of the step that failed, since final runs only after update
       succeeded. */
    if (status != 0)
        ob_botan_set_errno(result);
    return status;
}

const ob_digest_provider ob_botan_digest_provider = {
    digest_create,
    digest_compute,
};

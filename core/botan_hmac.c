/*
 * HMAC(SHA-256) over Botan's message authentication codes.
 */
#include "botan_private.h"
#include "ob_logger.h"
#include "ob_providers.h"

#include <errno.h>
#include <stdlib.h>

OB_LOG_CATEGORY("Hmac")

typedef struct botan_hmac {
    /* First member, so the ob_hmac pointer from hmac_create casts back to botan_hmac in each
       operation. */
    ob_hmac base;
    botan_mac_t handle;
} botan_hmac;

/* Botan name of an HMAC type, NULL for a type without one. */
static const char *hmac_name(int type)
{
    /* Only type 1 has a name; 0, negatives and anything from 2 up yield NULL and hence EINVAL in
       hmac_create. */
    static const char *const names[] = { NULL, "HMAC(SHA-256)" };
    if (type < 0 || (size_t)type >= sizeof names / sizeof names[0])
        return NULL;
    return names[type];
}

static void hmac_destroy(ob_hmac *hmac)
{
    if (hmac == NULL)
        return;
    botan_hmac *self = (botan_hmac *)hmac;
    /* Botan wipes the keyed state when the object is destroyed. */
    botan_mac_destroy(self->handle);
    free(self);
}

static int hmac_clear(ob_hmac *hmac)
{
    botan_hmac *self = (botan_hmac *)hmac;
    /* A failure returns Botan's nonzero code, not 1 as set_key, update and final do. */
    int result = botan_mac_clear(self->handle);
    if (result != 0)
        ob_botan_set_errno(result);
    return result;
}

static int hmac_set_key(ob_hmac *hmac, const uint8_t *key, size_t length)
{
    botan_hmac *self = (botan_hmac *)hmac;
    /* hmac_create leaves the MAC unkeyed, so this is called before update and final. */
    int result = botan_mac_set_key(self->handle, key, length);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_mac_set_key failed");
        ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

static int hmac_update(ob_hmac *hmac, const void *data, size_t length)
{
    botan_hmac *self = (botan_hmac *)hmac;
    /* Successive calls feed one message; the MAC itself is only produced by hmac_final. */
    int result = botan_mac_update(self->handle, data, length);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_mac_update failed");
        ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

static int hmac_final(ob_hmac *hmac, uint8_t *out)
{
    botan_hmac *self = (botan_hmac *)hmac;
    /* A NULL out fails with EINVAL without reaching Botan; otherwise out must hold 32 bytes, the
       SHA-256 output. */
    int result = out == NULL ? BOTAN_FFI_ERROR_NULL_POINTER : botan_mac_final(self->handle, out);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_mac_final failed");
        if (out == NULL)
            errno = EINVAL;
        else
            ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

static const ob_hmac_ops hmac_ops = {
    hmac_destroy,
    hmac_clear,
    hmac_set_key,
    hmac_update,
    hmac_final,
};

static ob_hmac *hmac_create(int type)
{
    const char *name = hmac_name(type);
    if (name == NULL) {
        errno = EINVAL;
        return NULL;
    }
    botan_hmac *self = calloc(1, sizeof *self);
    if (self == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    /* On failure no Botan object exists, so only the calloc'd block is released. */
    int result = botan_mac_init(&self->handle, name, 0);
    if (result != 0) {
        free(self);
        ob_botan_set_errno(result);
        return NULL;
    }
    /* ops is filled in last, after the handle is initialised, as in the digest provider. */
    self->base.ops = &hmac_ops;
    return &self->base;
}

const ob_hmac_provider ob_botan_hmac_provider = {
    hmac_create,
};

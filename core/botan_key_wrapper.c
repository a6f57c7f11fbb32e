/*
 * RFC 3394 AES key wrap (without padding) over Botan.
 */
#include "botan_private.h"
#include "ob_logger.h"
#include "ob_providers.h"

#include <errno.h>
#include <stdint.h>

OB_LOG_CATEGORY("KeyWrapper")

#define KEY_WRAP_OVERHEAD 8

static size_t wrapped_size(size_t keyLength)
{
    /* RFC 3394 adds one 8-byte integrity block: a 32-byte key wraps to 40 bytes. */
    return keyLength + KEY_WRAP_OVERHEAD;
}

/* Inverse of wrapped_size, e.g. 40 gives 32, and 5 gives 0. */
static size_t unwrapped_size(size_t wrappedLength)
{
    /* Shorter than the integrity block: nothing can come out (and no wrap-around). */
    return wrappedLength < KEY_WRAP_OVERHEAD ? 0 : wrappedLength - KEY_WRAP_OVERHEAD;
}

static int wrap(const uint8_t *kek, size_t kekLength, const uint8_t *key, size_t keyLength,
                uint8_t *out)
{
    /* The SIZE_MAX bound keeps keyLength + 8 below from wrapping around. */
    if (kek == NULL || key == NULL || out == NULL || keyLength > SIZE_MAX - KEY_WRAP_OVERHEAD) {
        errno = EINVAL;
        return 1;
    }
    size_t capacity = keyLength + KEY_WRAP_OVERHEAD;
    /* capacity tells Botan how many bytes out holds; a library failure returns Botan's own code,
       while bad arguments above return 1. */
    int result = botan_key_wrap3394(key, keyLength, kek, kekLength, out, &capacity);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_key_wrap3394 failed: %d", result);
        ob_botan_set_errno(result);
    }
    return result;
}

static int unwrap(const uint8_t *kek, size_t kekLength, const uint8_t *wrapped, size_t wrappedLength,
                  uint8_t *out)
{
    /* Fewer than 8 bytes cannot hold the integrity block and would underflow the capacity computed
       next. */
    if (kek == NULL || wrapped == NULL || out == NULL || wrappedLength < KEY_WRAP_OVERHEAD) {
        errno = EINVAL;
        return 1;
    }
    /* out must hold wrappedLength - 8 bytes. */
    size_t capacity = wrappedLength - KEY_WRAP_OVERHEAD;
    /* A wrong KEK fails the integrity check of the unwrapping here. */
    int result = botan_key_unwrap3394(wrapped, wrappedLength, kek, kekLength, out, &capacity);
    if (result != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "botan_key_unwrap3394 failed: %d", result);
        ob_botan_set_errno(result);
    }
    return result;
}

const ob_key_wrapper_provider ob_botan_key_wrapper_provider = {
    wrapped_size,
    unwrapped_size,
    wrap,
    unwrap,
};

/*
 * Base64 (RFC 4648 standard alphabet, padded) over Botan.
 */
#include "botan_private.h"
#include "ob_providers.h"

#include <errno.h>

static int base64_encode(const uint8_t *data, size_t length, char *out, size_t *outLength)
{
    if ((data == NULL && length > 0) || out == NULL || outLength == NULL) {
        errno = EINVAL;
        return 1;
    }
    /* outLength goes to the library unchanged: capacity on entry, reported length on return. */
    int result = botan_base64_encode(data, length, out, outLength);
    if (result != 0) {
        if (result == BOTAN_FFI_ERROR_INSUFFICIENT_BUFFER_SPACE)
            errno = EINVAL;
        else
            ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

static int base64_decode(const char *text, size_t textLength, uint8_t *out, size_t *outLength)
{
    if (text == NULL || out == NULL || outLength == NULL) {
        errno = EINVAL;
        return 1;
    }
    int result = botan_base64_decode(text, textLength, out, outLength);
    if (result != 0) {
        /* Malformed text or too small a buffer: both are faults of the arguments. */
        errno = result == BOTAN_FFI_ERROR_OUT_OF_MEMORY ? ENOMEM : EINVAL;
        return 1;
    }
    return 0;
}

const ob_base64_provider ob_botan_base64_provider = {
    base64_encode,
    base64_decode,
};

/*
 * Hexadecimal text, wiping of key material and the per-thread last-error cell.
 */
#include "ob_utils.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static _Thread_local int last_error;

int *ob_last_error(void)
{
    return &last_error;
}

void ob_wipe(void *buffer, size_t size, int value, size_t count)
{
    if (buffer == NULL || size == 0 || size > (size_t)SSIZE_MAX || count > size)
        return;
    if (value == 0) {
        explicit_bzero(buffer, count);
        return;
    }
    memset(buffer, value, count);
    /* The buffer escapes into an opaque asm statement that may read all memory, so the stores
     * above cannot be treated as dead even when the buffer is freed right afterwards. */
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

char *ob_hex_encode(char *out, const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    if (length == 0 || data == NULL || length > (SIZE_MAX - 1) / 2) {
        errno = EINVAL;
        return NULL;
    }
    char *text = out;
    if (text == NULL) {
        text = malloc(2 * length + 1);
        if (text == NULL) {
            errno = ENOMEM;
            return NULL;
        }
    }
    for (size_t i = 0; i < length; i++) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    text[2 * length] = '\0';
    return text;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

uint8_t *ob_hex_decode(uint8_t *out, const char *text, size_t *outLength)
{
    if (text == NULL || outLength == NULL) {
        errno = EINVAL;
        return NULL;
    }
    size_t length = strlen(text) / 2;
    uint8_t *bytes = out;
    if (bytes == NULL) {
        /* At least one byte, so that an empty result is still a buffer the caller can free. */
        bytes = malloc(length > 0 ? length : 1);
        if (bytes == NULL) {
            errno = ENOMEM;
            return NULL;
        }
    }
    *outLength = length;
    for (size_t i = 0; i < length; i++) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            if (out == NULL)
                free(bytes);
            errno = EINVAL;
            return NULL;
        }
        bytes[i] = (uint8_t)(high << 4 | low);
    }
    return bytes;
}

char *ob_path_folder(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == NULL)
        return strdup(".");
    size_t length = (size_t)(slash - path);
    while (length > 0 && path[length - 1] == '/')
        length--;
    if (length == 0)
        return strdup("/.");
    return strndup(path, length);
}

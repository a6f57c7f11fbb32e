/*
 * The core's own UTF-8 <-> UTF-16 conversion, used for KEK names and identifiers, which the
 * file header stores as UTF-16.
 */
#include "ob_utils.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/*
 * Reasons a conversion fails. They are not shown anywhere; they name the conditions the
 * decoder below rejects:
 *   "The utf8 first char in sequence is incorrect"    lead byte 0x80-0xBF or 0xFE-0xFF
 *   "The utf8 slave char in sequence is incorrect"    following byte not 10xxxxxx
 *   "Too large the utf16 code point"                  value above 0x10FFFF
 *   "The utf16 code point can not be in surrogate range"
 *   "The low utf16 surrogate char is expected"        high surrogate followed by another unit
 *   "Not enough input"                                high surrogate as the last unit
 *   "The high utf16 surrogate char is expected"       low surrogate without a high one
 */

int ob_utf8_to_utf16(const char *in, uint16_t **out, size_t *outBytes)
{
    if (in == NULL || out == NULL || outBytes == NULL) {
        errno = EINVAL;
        return 1;
    }
    const unsigned char *bytes = (const unsigned char *)in;
    size_t length = strlen(in);
    if (length == 0) {
        errno = EINVAL;
        return 1;
    }
    /* Every code unit consumes at least one input byte, so length units always suffice. */
    uint16_t *units = malloc(length * sizeof *units);
    if (units == NULL) {
        errno = ENOMEM;
        return 1;
    }
    size_t count = 0;
    size_t i = 0;
    for (;;) {
        unsigned lead = bytes[i];
        if (lead == 0)
            break;
        unsigned extra;
        uint32_t value;
        if (lead < 0x80) {
            extra = 0;
            value = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            extra = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            extra = 3;
            value = lead & 0x07;
        } else if (lead >= 0xF8 && lead <= 0xFB) {
            extra = 4;
            value = lead & 0x03;
        } else if (lead >= 0xFC && lead <= 0xFD) {
            extra = 5;
            value = lead & 0x01;
        } else {
            goto invalid; /* first char in sequence is incorrect */
        }
        for (unsigned k = 1; k <= extra; k++) {
            /* A zero byte fails this test too, so the scan never runs past the terminator. */
            unsigned next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                goto invalid; /* slave char in sequence is incorrect */
            value = value << 6 | (next & 0x3F);
        }
        i += 1 + extra;
        if (value == 0)
            break; /* an (over-long) encoded zero ends the input */
        if (value > 0x10FFFF)
            goto invalid; /* too large */
        if (value >= 0xD800 && value <= 0xDFFF)
            goto invalid; /* surrogate range */
        if (value <= 0xFFFF) {
            units[count++] = (uint16_t)value;
        } else {
            value -= 0x10000;
            units[count++] = (uint16_t)(0xD800 | (value >> 10));
            units[count++] = (uint16_t)(0xDC00 | (value & 0x3FF));
        }
    }
    if (count == 0)
        goto invalid;
    *out = units;
    *outBytes = count * sizeof *units;
    return 0;

invalid:
    free(units);
    errno = EINVAL;
    return 1;
}

int ob_utf16_to_utf8(const uint16_t *in, size_t inBytes, char **out)
{
    if (in == NULL || out == NULL || inBytes < 2 || inBytes % 2 != 0) {
        errno = EINVAL;
        return 1;
    }
    size_t count = inBytes / 2;
    /* One unit gives at most 3 bytes, a surrogate pair 4; plus the terminator. */
    if (count > (SIZE_MAX - 1) / 3) {
        errno = EINVAL;
        return 1;
    }
    unsigned char *text = malloc(count * 3 + 1);
    if (text == NULL) {
        errno = ENOMEM;
        return 1;
    }
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t unit = in[i];
        if (unit < 0x80) {
            text[n++] = (unsigned char)unit;
        } else if (unit < 0x800) {
            text[n++] = (unsigned char)(0xC0 | unit >> 6);
            text[n++] = (unsigned char)(0x80 | (unit & 0x3F));
        } else if (unit < 0xD800 || unit >= 0xE000) {
            text[n++] = (unsigned char)(0xE0 | unit >> 12);
            text[n++] = (unsigned char)(0x80 | (unit >> 6 & 0x3F));
            text[n++] = (unsigned char)(0x80 | (unit & 0x3F));
        } else if (unit <= 0xDBFF) {
            if (i + 1 >= count)
                goto invalid; /* not enough input */
            uint32_t low = in[i + 1];
            if (low < 0xDC00 || low > 0xDFFF)
                goto invalid; /* low surrogate expected */
            uint32_t value = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            text[n++] = (unsigned char)(0xF0 | value >> 18);
            text[n++] = (unsigned char)(0x80 | (value >> 12 & 0x3F));
            text[n++] = (unsigned char)(0x80 | (value >> 6 & 0x3F));
            text[n++] = (unsigned char)(0x80 | (value & 0x3F));
            i++;
        } else {
            goto invalid; /* high surrogate expected */
        }
    }
    text[n] = '\0';
    *out = (char *)text;
    return 0;

invalid:
    free(text);
    errno = EINVAL;
    return 1;
}

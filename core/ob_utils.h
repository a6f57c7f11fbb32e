/*
 * Small utilities of the core: hexadecimal text, wiping of key material, UTF-8/UTF-16
 * conversion and the per-thread last-error cell.
 */
#ifndef OB_UTILS_H
#define OB_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Upper-case hexadecimal text of length bytes, high nibble first, zero-terminated. When out is
 * NULL a buffer of 2 * length + 1 bytes is allocated for the caller (free it with free()).
 * Returns the buffer, or NULL when length is 0, data is NULL or the allocation fails.
 */
char *ob_hex_encode(char *out, const uint8_t *data, size_t length);

/*
 * Bytes of a hexadecimal text (either case); an odd last character is ignored. When out is NULL
 * a buffer of strlen(text) / 2 bytes is allocated for the caller. *outLength is set to
 * strlen(text) / 2. Returns the buffer, or NULL on any other character (a buffer allocated
 * here is freed) or when allocation fails.
 */
uint8_t *ob_hex_decode(uint8_t *out, const char *text, size_t *outLength);

/*
 * Sets the first count bytes of buffer to value with stores the optimiser cannot drop. Does
 * nothing when buffer is NULL, size is 0 or above SSIZE_MAX, or count exceeds size.
 */
void ob_wipe(void *buffer, size_t size, int value, size_t count);

/*
 * Converts a NUL-terminated UTF-8 text into a newly allocated buffer of UTF-16 code units in
 * machine order, without terminator; *outBytes is its length in bytes. 0 on success, 1 on
 * failure (NULL argument, empty result, allocation failure, malformed input).
 */
int ob_utf8_to_utf16(const char *in, uint16_t **out, size_t *outBytes);

/*
 * Converts all inBytes / 2 UTF-16 code units into a newly allocated zero-terminated UTF-8 text.
 * 0 on success, 1 on failure (NULL argument, inBytes below 2 or odd, allocation failure,
 * unpaired surrogate).
 */
int ob_utf16_to_utf8(const uint16_t *in, size_t inBytes, char **out);

/*
 * The folder of a path as a file-handle factory resolves it: "." for a bare name, "/." for a
 * name in the root (so that a factory that drops the leading "/" still finds it). A new
 * buffer (free it), or NULL when memory runs out.
 */
char *ob_path_folder(const char *path);

/* Address of the calling thread's last-error cell (0 when the thread starts). */
int *ob_last_error(void);

#ifdef __cplusplus
}
#endif

#endif

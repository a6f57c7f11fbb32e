/*
 * Password-derived KEKs: the derived name, the identifier computed from it, and the key bytes
 * that Argon2 computes from a password and the extension's parameters.
 */
#include "ob_kek_derive.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "ob_errno_private.h"
#include "ob_providers.h"
#include "ob_utils.h"

/* Used when the source name is NULL: the derived name is then "Derived_Unnamed Key@" plus the
   20-character timestamp, 40 UTF-16 units or 80 bytes. */
#define UNNAMED_KEY "Unnamed Key"
#define ID_MD5_REPETITIONS 10
/* Characters in "{8-4-4-4-12}": 32 hex digits, four hyphens and two braces; as UTF-16LE that is 76
   bytes, OB_KEK_DERIVED_ID_LENGTH. */
#define ID_TEXT_LENGTH 38

/* The algorithm code for a cipher and key length; 0 for a pair no KEK can have. */
static uint16_t algorithm_code(int cipher, size_t key_length)
{
    static const struct {
        int cipher;
        size_t key_length;
        uint16_t code;
    } codes[] = {
        { OB_CIPHER_AES, 16, 0x470E },     { OB_CIPHER_AES, 24, 0x4718 },
        { OB_CIPHER_AES, 32, 0x470F },     { OB_CIPHER_DES, 8, 0x4702 },
        { OB_CIPHER_DES_EDE, 16, 0x4709 }, { OB_CIPHER_DES_EDE, 24, 0x470A },
        { OB_CIPHER_IDEA, 16, 0x4703 },
    };
    /* Linear search over the table; for example OB_CIPHER_AES with 32 bytes gives 0x470F, the same
       value as OB_KEK_CODE_AES256. */
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++)
        if (codes[i].cipher == cipher && codes[i].key_length == key_length)
            return codes[i].code;
    /* Both callers treat 0 as an unsupported cipher and key length and fail with EINVAL. */
    return 0;
}

/* A heap copy of a byte range (NULL for an empty one); 1 when memory runs out. */
static int copy_bytes(ob_const_buffer source, uint8_t **out, size_t *out_length)
{
    *out = NULL;
    *out_length = 0;
    /* An empty source succeeds with a NULL pointer and zero length, so an absent id or name needs
       no special case. */
    if (source.size == 0)
        return 0;
    *out = malloc(source.size);
    if (*out == NULL) {
        errno = ENOMEM;
        return 1;
    }
    memcpy(*out, source.data, source.size);
    *out_length = source.size;
    return 0;
}

int ob_kek_make_derived_name(const char *source_name, ob_buffer *out)
{
    if (out == NULL) {
        errno = EINVAL;
        return 1;
    }
    /* Cleared first so that every failure path below leaves out empty. */
    out->data = NULL;
    out->size = 0;
    struct timeval now;
    struct tm utc;
    if (gettimeofday(&now, NULL) != 0)
        return 1;
    time_t seconds = now.tv_sec;
    if (gmtime_r(&seconds, &utc) == NULL) {
        ob_errno_fallback(EOVERFLOW);
        return 1;
    }
    char *text = NULL;
    /* With a four-digit year the text around the name is 29 characters, "Derived_" plus
       "@YYYY-MM-DDThh:mm:ssZ", which is 58 bytes in UTF-16. That leaves 196 bytes, or 98 units,
       for the source name under the 254-byte limit. */
    if (asprintf(&text, "Derived_%s@%04d-%02d-%02dT%02d:%02d:%02dZ",
                 source_name != NULL ? source_name : UNNAMED_KEY, utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec) < 0) {
        errno = ENOMEM;
        return 1;
    }
    uint16_t *units = NULL;
    size_t length = 0;
    errno = 0;
    /* length is used below as a byte count: the loop runs over length / 2 units, and the buffer
       size is set to length. */
    int converted = ob_utf8_to_utf16(text, &units, &length);
    free(text);
    if (converted != 0) {
        ob_errno_fallback(EINVAL);
        return 1;
    }
    /* The KEK-name field of a file header holds at most this many bytes: a longer name would
     * give a key that can never encrypt a file. */
    if (length > OB_KEK_DERIVED_NAME_MAX_LENGTH) {
        free(units);
        errno = ENAMETOOLONG;
        return 1;
    }
    /* Lay the code units out as little-endian bytes whatever the machine's byte order. */
    uint8_t *bytes = (uint8_t *)units;
    /* Converts in place: unit i is read before bytes 2i and 2i+1 are written, and those bytes are
       that unit's own storage. */
    for (size_t i = 0; i < length / 2; i++) {
        uint16_t unit = units[i];
        bytes[2 * i] = (uint8_t)unit;
        bytes[2 * i + 1] = (uint8_t)(unit >> 8);
    }
    out->data = bytes;
    out->size = length;
    return 0;
}

/* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as UTF-16LE from the upper-case hexadecimal MD5 of
 * the name's bytes repeated ten times. */
static int derived_identifier(ob_const_buffer name, uint8_t **out)
{
    *out = NULL;
    errno = 0;
    ob_digest *digest = ob_digest_create(OB_DIGEST_MD5);
    if (digest == NULL) {
        ob_errno_fallback(EIO);
        return 1;
    }
    uint8_t md5[16];
    int failed = 0;
    /* The loop stops at the first failed update; the digest is destroyed on every path before any
       error is reported. */
    for (int i = 0; i < ID_MD5_REPETITIONS && !failed; i++)
        failed = ob_digest_update(digest, name.data, name.size) != 0;
    if (!failed)
        failed = ob_digest_final(digest, md5) != 0;
    ob_digest_destroy(digest);
    if (failed) {
        ob_errno_fallback(EIO);
        return 1;
    }
    char hex[2 * sizeof md5 + 1];
    if (ob_hex_encode(hex, md5, sizeof md5) == NULL) {
        ob_errno_fallback(EIO);
        return 1;
    }
    char text[ID_TEXT_LENGTH + 1];
    /* Splits the 32 digits into groups of 8, 4, 4, 4 and 12 at offsets 0, 8, 12, 16 and 20. */
    snprintf(text, sizeof text, "{%.8s-%.4s-%.4s-%.4s-%.12s}", hex, hex + 8, hex + 12, hex + 16,
             hex + 20);
    uint8_t *id = malloc(OB_KEK_DERIVED_ID_LENGTH);
    if (id == NULL) {
        errno = ENOMEM;
        return 1;
    }
    /* The text is ASCII, so each character becomes a UTF-16LE unit by adding a zero high byte; the
       38 units fill the 76 bytes allocated. */
    for (size_t i = 0; i < ID_TEXT_LENGTH; i++) {
        id[2 * i] = (uint8_t)text[i];
        id[2 * i + 1] = 0;
    }
    *out = id;
    return 0;
}

/* Computes the key bytes of params (whose extension and key length are set) from the password. */
static int compute_key(const char *passphrase, ob_kek_params *params)
{
    const ob_kek_extension *extension = params->extension;
    /* The length comes from the extension, so the key matches the length stored with the file. */
    params->key = malloc(extension->key_length);
    if (params->key == NULL) {
        errno = ENOMEM;
        return 1;
    }
    /* Set only after the allocation, so a failed malloc leaves key_length at the zero put there by
       the caller's memset. */
    params->key_length = extension->key_length;
    errno = 0;
    /* On failure the partly written key stays in params, and the caller's cleanup wipes and frees
       it. */
    if (ob_pwdhash_hash(passphrase, extension->argon2_type, extension->version,
                        extension->memory_kib, extension->iterations, extension->parallelism,
                        extension->salt, extension->salt_length, params->key,
                        params->key_length) != 0) {
        ob_errno_fallback(EIO);
        return 1;
    }
    return 0;
}

/* Empties params after a failure, keeping errno; the extension is left to its owner. */
static void discard_params(ob_kek_params *params)
{
    /* Saved so that the caller sees the error of the step that failed and not one from the
       cleanup. */
    int saved_errno = errno;
    /* Dropped before clearing so that the caller's extension is not freed, because a failed
       ob_kek_derive_from_extension leaves it with the caller. */
    params->extension = NULL;
    ob_kek_params_clear(params);
    errno = saved_errno;
}

int ob_kek_derive(const char *passphrase, const char *source_name, int cipher,
                  uint16_t key_length, uint8_t argon2_type, uint8_t version, uint32_t memory_kib,
                  uint16_t iterations, uint16_t parallelism, const uint8_t *salt,
                  size_t salt_length, ob_kek_params *out)
{
    /* A NULL salt is allowed only with length zero. */
    if (passphrase == NULL || out == NULL || (salt == NULL && salt_length > 0)) {
        errno = EINVAL;
        return 1;
    }
    ob_buffer name;
    if (ob_kek_make_derived_name(source_name, &name) != 0)
        return 1;
    uint8_t *id;
    /* The identifier depends only on the derived name, so two keys derived from the same source
       name within the same second get the same identifier. */
    if (derived_identifier((ob_const_buffer){ name.data, name.size }, &id) != 0) {
        free(name.data);
        return 1;
    }
    errno = 0;
    ob_kek_extension *extension =
        ob_argon2_extension_create(key_length, argon2_type, version, memory_kib, iterations,
                                   parallelism, (ob_const_buffer){ salt, salt_length });
    if (extension == NULL) {
        ob_errno_fallback(ENOMEM);
        free(id);
        free(name.data);
        return 1;
    }
    /* From here on, out owns name, id and extension, so every later failure releases all of them
       with ob_kek_params_clear. */
    memset(out, 0, sizeof *out);
    out->name = name.data;
    out->name_length = name.size;
    out->id = id;
    out->id_length = OB_KEK_DERIVED_ID_LENGTH;
    out->extension = extension;
    /* The extension's key_length equals the key_length argument it was built from. An unsupported
       pair is caught only after the allocations and is cleaned up with the rest. */
    out->code = algorithm_code(cipher, extension->key_length);
    if (out->code == 0) {
        ob_kek_params_clear(out);
        errno = EINVAL;
        return 1;
    }
    if (compute_key(passphrase, out) != 0) {
        int saved_errno = errno;
        ob_kek_params_clear(out);
        errno = saved_errno;
        return 1;
    }
    return 0;
}

int ob_kek_derive_from_extension(const char *passphrase, ob_const_buffer id, ob_const_buffer name,
                                 int cipher, ob_kek_extension *extension, ob_kek_params *out)
{
    /* These checks come before the memset, so out is left as it was when the extension is missing
       or not Argon2. */
    if (extension == NULL || extension->type != OB_KEK_EXTENSION_ARGON2 || out == NULL) {
        errno = EINVAL;
        return 1;
    }
    memset(out, 0, sizeof *out);
    if (passphrase == NULL || (id.data == NULL && id.size > 0) ||
        (name.data == NULL && name.size > 0)) {
        errno = EINVAL;
        return 1;
    }
    /* Fails before the extension is stored in out, so the caller keeps it. */
    out->code = algorithm_code(cipher, extension->key_length);
    if (out->code == 0) {
        errno = EINVAL;
        return 1;
    }
    out->extension = extension;
    /* The key comes first, then the copies of id and name. A failure at any step goes through
       discard_params, which wipes any computed key and leaves the extension with the caller. */
    if (compute_key(passphrase, out) != 0 ||
        copy_bytes(id, &out->id, &out->id_length) != 0 ||
        copy_bytes(name, &out->name, &out->name_length) != 0) {
        discard_params(out);
        return 1;
    }
    return 0;
}

void ob_kek_params_clear(ob_kek_params *params)
{
    if (params == NULL)
        return;
    /* The params own the extension, so it is freed here; a caller that must keep it sets the field
       to NULL first, as discard_params does. */
    ob_kek_extension_free(params->extension);
    ob_wipe(params->key, params->key_length, 0, params->key_length);
    free(params->key);
    free(params->id);
    free(params->name);
    /* Zeroed so that no pointer to freed memory remains in params. */
    memset(params, 0, sizeof *params);
}

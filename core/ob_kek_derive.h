/*
 * Password-derived KEKs: Argon2 turns a password and a salt into the key bytes; the key gets a
 * derived name built from the name the user gave and the UTC time of creation,
 *   "Derived_<name>@YYYY-MM-DDThh:mm:ssZ"  (UTF-16LE, at most 254 bytes),
 * and an identifier "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (UTF-16LE, 76 bytes): the
 * upper-case hexadecimal MD5 of the derived name's bytes repeated ten times.
 */
#ifndef OB_KEK_DERIVE_H
#define OB_KEK_DERIVE_H

#include <stddef.h>
#include <stdint.h>

#include "ob_kek_extension.h"
#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest derived name that fits the KEK-name field of a file header, in bytes. */
#define OB_KEK_DERIVED_NAME_MAX_LENGTH 254
/* Length of a derived identifier in bytes (38 UTF-16 units). */
#define OB_KEK_DERIVED_ID_LENGTH 76

/* The material of a derived key. Zero-filled by the functions that fill it; emptied with
 * ob_kek_params_clear. */
typedef struct ob_kek_params {
    uint8_t *name;                  /* derived name, UTF-16LE */
    size_t name_length;
    uint8_t *id;                    /* identifier, UTF-16LE */
    size_t id_length;
    uint8_t *key;                   /* KEK bytes from Argon2 */
    size_t key_length;
    uint16_t code;                  /* algorithm code */
    ob_kek_extension *extension;    /* owned by the params */
} ob_kek_params;

/*
 * The derived name of source_name (UTF-8; NULL stands for "Unnamed Key") at the current UTC
 * time, as UTF-16LE in a new heap buffer. 0 on success; 1 on failure, with errno
 * ENAMETOOLONG when the derived name would exceed OB_KEK_DERIVED_NAME_MAX_LENGTH bytes
 * (a source name of more than 98 UTF-16 units) and EINVAL for text that is not UTF-8.
 */
int ob_kek_make_derived_name(const char *source_name, ob_buffer *out);

/*
 * Derives a new key: derived name and identifier of source_name, the Argon2 extension of the
 * given parameters, the algorithm code for (cipher, key_length) and the key bytes.
 * 0 on success; 1 on failure with out zeroed and errno set.
 */
int ob_kek_derive(const char *passphrase, const char *source_name, int cipher,
                  uint16_t key_length, uint8_t argon2_type, uint8_t version, uint32_t memory_kib,
                  uint16_t iterations, uint16_t parallelism, const uint8_t *salt,
                  size_t salt_length, ob_kek_params *out);

/*
 * Rebuilds the key of a file from its Argon2 extension, with the id and name the file carries.
 * 0 on success: the params now own the extension. 1 on failure: the caller still owns it
 * (out is left untouched when the extension is missing or not Argon2, zeroed otherwise).
 */
int ob_kek_derive_from_extension(const char *passphrase, ob_const_buffer id, ob_const_buffer name,
                                 int cipher, ob_kek_extension *extension, ob_kek_params *out);

/* Asked every so often while a derivation runs; non-zero stops waiting for it. */
typedef int (*ob_kek_derive_stop)(void *user_data);

/*
 * As ob_kek_derive_from_extension, with the same ownership of the extension, but Argon2 runs
 * on a thread of its own while the calling thread asks stop (may be NULL) every 50 ms. When
 * stop answers non-zero the call returns 1 with errno ECANCELED at once: the abandoned
 * derivation finishes on its thread, which wipes and frees everything it made. One derivation
 * runs at a time in a process: a call first waits, asking stop, while an earlier abandoned one
 * still runs, so stopped attempts never pile up their memory.
 */
int ob_kek_derive_from_extension_stoppable(const char *passphrase, ob_const_buffer id, ob_const_buffer name,
                                           int cipher, ob_kek_extension *extension, ob_kek_params *out,
                                           ob_kek_derive_stop stop, void *user_data);

/* NULL ignored; frees everything (the key wiped first) and zeroes the fields. Idempotent. */
void ob_kek_params_clear(ob_kek_params *params);

#ifdef __cplusplus
}
#endif

#endif

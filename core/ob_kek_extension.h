/*
 * KEK extension: the Argon2 parameters and salt with which a password gives a KEK again, and
 * its serialised form (little-endian, no padding):
 *
 *   offset 0  uint32 type (0 = Argon2)
 *          4  uint16 key length        6 uint8 Argon2 type     7 uint8 version
 *          8  uint32 memory in KiB    12 uint16 iterations    14 uint16 parallelism
 *         16  salt (every remaining byte)
 *
 * Bytes 4 to 15 onwards are the extension's own serialisation; the leading type is added by
 * ob_kek_extension_serialize. Values are not validated here: the Argon2 type and version are
 * checked when a key is computed, the key length when the algorithm code is chosen.
 */
#ifndef OB_KEK_EXTENSION_H
#define OB_KEK_EXTENSION_H

#include <stddef.h>
#include <stdint.h>

#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OB_KEK_EXTENSION_ARGON2 0u

/* Length of the extension's own fixed part and of the whole serialised header before the salt. */
#define OB_ARGON2_EXTENSION_FIXED_SIZE 12u
#define OB_KEK_EXTENSION_HEADER_SIZE 16u

typedef struct ob_kek_extension ob_kek_extension;

typedef struct ob_kek_extension_ops {
    /* NULL ignored; wipes and frees the salt, frees the object. */
    void (*destroy)(ob_kek_extension *extension);
    /* Deep copy with a salt of its own; NULL for NULL or when memory runs out. */
    ob_kek_extension *(*copy)(const ob_kek_extension *extension);
    /* The fixed part followed by the salt, in a new heap buffer; 1 on failure. */
    int (*serialize)(const ob_kek_extension *extension, ob_buffer *out);
} ob_kek_extension_ops;

/* Allocated zero-filled; immutable after creation, owned by exactly one holder. */
struct ob_kek_extension {
    uint32_t type;
    const ob_kek_extension_ops *ops;
    uint16_t key_length;  /* bytes Argon2 produces */
    uint8_t argon2_type;  /* ob_argon2_type */
    uint8_t version;      /* Argon2 version, 19 */
    uint32_t memory_kib;
    uint16_t iterations;
    uint16_t parallelism;
    uint8_t *salt;        /* owned; NULL when salt_length is 0 */
    size_t salt_length;
};

/* Type 0 with the values unchanged and a copy of the salt; NULL when memory runs out. */
ob_kek_extension *ob_argon2_extension_create(uint16_t key_length, uint8_t argon2_type,
                                             uint8_t version, uint32_t memory_kib,
                                             uint16_t iterations, uint16_t parallelism,
                                             ob_const_buffer salt);
/* Reads the 12-byte fixed part and takes the rest as the salt. NULL (errno EINVAL) for fewer
 * than 12 bytes, NULL (ENOMEM) when memory runs out. */
ob_kek_extension *ob_argon2_extension_parse(ob_const_buffer bytes);

void ob_kek_extension_free(ob_kek_extension *extension);
ob_kek_extension *ob_kek_extension_copy(const ob_kek_extension *extension);
/* The full serialised form (type first) in a new heap buffer owned by the caller.
 * 0 on success; 1 on failure, with out->data NULL. */
int ob_kek_extension_serialize(const ob_kek_extension *extension, ob_buffer *out);
/* NULL (errno EINVAL) for fewer than 16 bytes or a type other than 0. */
ob_kek_extension *ob_kek_extension_deserialize(ob_const_buffer bytes);

#ifdef __cplusplus
}
#endif

#endif

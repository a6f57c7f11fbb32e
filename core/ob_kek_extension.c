/*
 * Argon2 extensions of a key-encryption key: building one from its parameters, copying it,
 * destroying it with its salt wiped, and turning it into bytes and back. Each extension carries an
 * ops table, and the generic ob_kek_extension_* functions dispatch through it. Serialization puts
 * a 4-byte little-endian type tag in front of the Argon2 bytes, and deserialization checks that
 * tag before the Argon2 parser reads the rest. Copy and parse both go through
 * ob_argon2_extension_create, so each Argon2 extension made here holds its own salt buffer, which
 * destroy wipes and frees.
 */
#include "ob_kek_extension.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ob_endian.h"
#include "ob_utils.h"

/* NULL is ignored; the salt is wiped before its memory is freed. */
static void argon2_extension_destroy(ob_kek_extension *extension)
{
    if (extension == NULL)
        return;
    ob_wipe(extension->salt, extension->salt_length, 0, extension->salt_length);
    free(extension->salt);
    free(extension);
}

static ob_kek_extension *argon2_extension_copy(const ob_kek_extension *extension)
{
    if (extension == NULL) {
        errno = EINVAL;
        return NULL;
    }
    /* The copy is rebuilt through the constructor, so it gets its own salt buffer and fails in the
       same ways as creation. */
    return ob_argon2_extension_create(extension->key_length, extension->argon2_type,
                                      extension->version, extension->memory_kib,
                                      extension->iterations, extension->parallelism,
                                      (ob_const_buffer){ extension->salt, extension->salt_length });
}

static int argon2_extension_serialize(const ob_kek_extension *extension, ob_buffer *out)
{
    out->data = NULL;
    out->size = 0;
    if (extension == NULL) {
        errno = EINVAL;
        return 1;
    }
    /* The fixed fields fill bytes 0 to 11, with multi-byte values little-endian, and the salt
       follows at OB_ARGON2_EXTENSION_FIXED_SIZE. A 16-byte salt gives
       OB_ARGON2_EXTENSION_FIXED_SIZE + 16 bytes. */
    size_t size = OB_ARGON2_EXTENSION_FIXED_SIZE + extension->salt_length;
    uint8_t *bytes = malloc(size);
    if (bytes == NULL) {
        errno = ENOMEM;
        return 1;
    }
    ob_store_le16(bytes + 0, extension->key_length);
    bytes[2] = extension->argon2_type;
    bytes[3] = extension->version;
    ob_store_le32(bytes + 4, extension->memory_kib);
    ob_store_le16(bytes + 8, extension->iterations);
    ob_store_le16(bytes + 10, extension->parallelism);
    if (extension->salt_length > 0)
        memcpy(bytes + OB_ARGON2_EXTENSION_FIXED_SIZE, extension->salt, extension->salt_length);
    out->data = bytes;
    out->size = size;
    return 0;
}

static const ob_kek_extension_ops argon2_extension_ops = {
    argon2_extension_destroy,
    argon2_extension_copy,
    argon2_extension_serialize,
};

ob_kek_extension *ob_argon2_extension_create(uint16_t key_length, uint8_t argon2_type,
                                             uint8_t version, uint32_t memory_kib,
                                             uint16_t iterations, uint16_t parallelism,
                                             ob_const_buffer salt)
{
    /* A NULL salt is accepted only when empty; the extension then has a NULL salt and length 0. */
    if (salt.size > 0 && salt.data == NULL) {
        errno = EINVAL;
        return NULL;
    }
    ob_kek_extension *extension = calloc(1, sizeof *extension);
    if (extension == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    if (salt.size > 0) {
        extension->salt = malloc(salt.size);
        if (extension->salt == NULL) {
            /* Freed directly, because the ops that would reach destroy are not set until further
               down. */
            free(extension);
            errno = ENOMEM;
            return NULL;
        }
        memcpy(extension->salt, salt.data, salt.size);
        extension->salt_length = salt.size;
    }
    extension->type = OB_KEK_EXTENSION_ARGON2;
    extension->ops = &argon2_extension_ops;
    extension->key_length = key_length;
    extension->argon2_type = argon2_type;
    extension->version = version;
    extension->memory_kib = memory_kib;
    extension->iterations = iterations;
    extension->parallelism = parallelism;
    return extension;
}

ob_kek_extension *ob_argon2_extension_parse(ob_const_buffer bytes)
{
    if (bytes.data == NULL || bytes.size < OB_ARGON2_EXTENSION_FIXED_SIZE) {
        errno = EINVAL;
        return NULL;
    }
    const uint8_t *p = bytes.data;
    /* Everything after the fixed fields is the salt; a buffer of exactly the fixed size yields an
       extension with no salt. */
    return ob_argon2_extension_create(
        ob_load_le16(p + 0), p[2], p[3], ob_load_le32(p + 4), ob_load_le16(p + 8), ob_load_le16(p + 10),
        (ob_const_buffer){ p + OB_ARGON2_EXTENSION_FIXED_SIZE,
                           bytes.size - OB_ARGON2_EXTENSION_FIXED_SIZE });
}

void ob_kek_extension_free(ob_kek_extension *extension)
{
    if (extension == NULL)
        return;
    /* Dispatches through the extension's own ops, so each type frees its own fields. */
    extension->ops->destroy(extension);
}

ob_kek_extension *ob_kek_extension_copy(const ob_kek_extension *extension)
{
    if (extension == NULL) {
        errno = EINVAL;
        return NULL;
    }
    return extension->ops->copy(extension);
}

int ob_kek_extension_serialize(const ob_kek_extension *extension, ob_buffer *out)
{
    if (out == NULL) {
        errno = EINVAL;
        return 1;
    }
    out->data = NULL;
    out->size = 0;
    if (extension == NULL) {
        errno = EINVAL;
        return 1;
    }
    ob_buffer own;
    if (extension->ops->serialize(extension, &own) != 0)
        return 1;
    /* Four extra bytes in front hold the type tag, which deserialize checks before it reads the
       rest. */
    uint8_t *bytes = malloc(own.size + 4);
    if (bytes == NULL) {
        /* The inner bytes include the salt, so they are wiped on both the failure path and the
           success path. */
        ob_wipe(own.data, own.size, 0, own.size);
        free(own.data);
        errno = ENOMEM;
        return 1;
    }
    ob_store_le32(bytes, extension->type);
    memcpy(bytes + 4, own.data, own.size);
    ob_wipe(own.data, own.size, 0, own.size);
    free(own.data);
    out->data = bytes;
    out->size = own.size + 4;
    return 0;
}

ob_kek_extension *ob_kek_extension_deserialize(ob_const_buffer bytes)
{
    if (bytes.data == NULL || bytes.size < OB_KEK_EXTENSION_HEADER_SIZE) {
        errno = EINVAL;
        return NULL;
    }
    /* Only the Argon2 tag is accepted; any other type fails with EINVAL. */
    if (ob_load_le32(bytes.data) != OB_KEK_EXTENSION_ARGON2) {
        errno = EINVAL;
        return NULL;
    }
    /* Skips the 4-byte tag and parses the rest as Argon2 fields. */
    return ob_argon2_extension_parse((ob_const_buffer){ bytes.data + 4, bytes.size - 4 });
}

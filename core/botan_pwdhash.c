/*
 * Argon2d/i/id password hashing over Botan.
 */
#include "botan_private.h"
#include "ob_providers.h"

#include <errno.h>

/* Botan name of an Argon2 variant, NULL for a value without one. */
static const char *argon2_name(uint8_t type)
{
    static const char *const names[] = { "Argon2d", "Argon2i", "Argon2id" };
    if (type >= sizeof names / sizeof names[0])
        return NULL;
    return names[type];
}

static int pwdhash_hash(const char *passphrase, uint8_t argon2Type, uint8_t version,
                        uint32_t memoryKiB, uint16_t iterations, uint16_t parallelism,
                        const uint8_t *salt, size_t saltLength, uint8_t *out, size_t outLength)
{
    if (version != OB_ARGON2_VERSION) {
        errno = EINVAL;
        return 1;
    }
    const char *name = argon2_name(argon2Type);
    if (name == NULL || passphrase == NULL || (salt == NULL && saltLength > 0) || out == NULL) {
        errno = EINVAL;
        return 1;
    }
    /* Botan's Argon2 parameter order: memory in KiB, passes, lanes. A passphrase length of 0
     * makes the library measure the zero-terminated string. */
    int result = botan_pwdhash(name, memoryKiB, iterations, parallelism, out, outLength, passphrase,
                               0, salt, saltLength);
    if (result != 0) {
        ob_botan_set_errno(result);
        return 1;
    }
    return 0;
}

const ob_pwdhash_provider ob_botan_pwdhash_provider = {
    pwdhash_hash,
};

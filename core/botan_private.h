/*
 * Shared by the Botan providers: the tables they define and the errno of a failed Botan call
 * (allocation failures ENOMEM, every other failed cryptographic step EIO).
 */
#ifndef OB_BOTAN_PRIVATE_H
#define OB_BOTAN_PRIVATE_H

#include <botan/ffi.h>
#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline void ob_botan_set_errno(int result)
{
    errno = result == BOTAN_FFI_ERROR_OUT_OF_MEMORY ? ENOMEM : EIO;
}

/* The Botan-backed tables, installed by ob_register_botan_providers. */
struct ob_symmetric_cryptor_provider;
struct ob_digest_provider;
struct ob_base64_provider;
struct ob_pwdhash_provider;
struct ob_key_wrapper_provider;
struct ob_random_generator_provider;
struct ob_hmac_provider;

extern const struct ob_symmetric_cryptor_provider ob_botan_symmetric_cryptor_provider;
extern const struct ob_digest_provider ob_botan_digest_provider;
extern const struct ob_base64_provider ob_botan_base64_provider;
extern const struct ob_pwdhash_provider ob_botan_pwdhash_provider;
extern const struct ob_key_wrapper_provider ob_botan_key_wrapper_provider;
extern const struct ob_random_generator_provider ob_botan_random_generator_provider;
extern const struct ob_hmac_provider ob_botan_hmac_provider;

#ifdef __cplusplus
}
#endif

#endif

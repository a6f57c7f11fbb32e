/*
 * Installation of the Botan-backed provider tables.
 */
#include "ob_botan.h"

#include "botan_private.h"
#include "ob_providers.h"

/* Sets one Botan table for each provider kind. Key wrapping, random bytes and the checksum cryptor
   used by the in-memory KEK are among these kinds. */
void ob_register_botan_providers(void)
{
    ob_symmetric_cryptor_set_provider(&ob_botan_symmetric_cryptor_provider);
    ob_digest_set_provider(&ob_botan_digest_provider);
    ob_base64_set_provider(&ob_botan_base64_provider);
    ob_pwdhash_set_provider(&ob_botan_pwdhash_provider);
    ob_key_wrapper_set_provider(&ob_botan_key_wrapper_provider);
    ob_random_generator_set_provider(&ob_botan_random_generator_provider);
    ob_hmac_set_provider(&ob_botan_hmac_provider);
}

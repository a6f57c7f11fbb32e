/*
 * Process-wide provider slots and the functions that forward to them. The slots are plain
 * pointers without a lock: they are filled during start-up, before any worker thread exists, and
 * later registrations store identical values.
 */
#include "ob_providers.h"

#include <errno.h>
#include <string.h>

/* Each slot starts NULL, and every forwarding function below checks both the slot and the entry it
   needs, so a call made before installation fails with ENOSYS instead of dereferencing NULL. */
static const ob_symmetric_cryptor_provider *symmetric_cryptor_provider;
static const ob_digest_provider *digest_provider;
static const ob_base64_provider *base64_provider;
static const ob_pwdhash_provider *pwdhash_provider;
static const ob_key_wrapper_provider *key_wrapper_provider;
static const ob_random_generator_provider *random_generator_provider;
static const ob_hmac_provider *hmac_provider;

/* The table is not copied, only its pointer is kept, so the table must stay valid for as long as
   calls can reach it. */
void ob_symmetric_cryptor_set_provider(const ob_symmetric_cryptor_provider *provider)
{
    symmetric_cryptor_provider = provider;
}

void ob_digest_set_provider(const ob_digest_provider *provider)
{
    digest_provider = provider;
}

void ob_base64_set_provider(const ob_base64_provider *provider)
{
    base64_provider = provider;
}

void ob_pwdhash_set_provider(const ob_pwdhash_provider *provider)
{
    pwdhash_provider = provider;
}

void ob_key_wrapper_set_provider(const ob_key_wrapper_provider *provider)
{
    key_wrapper_provider = provider;
}

void ob_random_generator_set_provider(const ob_random_generator_provider *provider)
{
    random_generator_provider = provider;
}

void ob_hmac_set_provider(const ob_hmac_provider *provider)
{
    hmac_provider = provider;
}

/* ---- symmetric cryptor ---- */

ob_symmetric_cryptor *ob_symmetric_cryptor_create(int cipher, int mode, int padding, int direction,
                                                  const uint8_t *key, size_t keyLength)
{
    if (symmetric_cryptor_provider == NULL || symmetric_cryptor_provider->create == NULL) {
        errno = ENOSYS;
        return NULL;
    }
    return symmetric_cryptor_provider->create(cipher, mode, padding, direction, key, keyLength);
}

/* Calls on an existing cryptor go through the object's own ops rather than the provider slot; only
   a NULL cryptor is refused here. */
ssize_t ob_symmetric_cryptor_crypt(ob_symmetric_cryptor *cryptor, uint8_t *data, size_t length,
                                   const uint8_t *iv, size_t ivLength)
{
    if (cryptor == NULL) {
        errno = EINVAL;
        return -1;
    }
    return cryptor->ops->crypt(cryptor, data, length, iv, ivLength);
}

void ob_symmetric_cryptor_destroy(ob_symmetric_cryptor *cryptor)
{
    if (cryptor == NULL)
        return;
    cryptor->ops->destroy(cryptor);
}

/* Returns -1 with ENOSYS when no provider is installed, unlike the provider's 0 / non-zero result;
   a caller that only tests for non-zero treats a missing provider as "different". */
int ob_constant_time_compare(const void *a, const void *b, size_t length)
{
    if (symmetric_cryptor_provider == NULL ||
        symmetric_cryptor_provider->constant_time_compare == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return symmetric_cryptor_provider->constant_time_compare(a, b, length);
}

/* ---- digest ---- */

ob_digest *ob_digest_create(int type)
{
    if (digest_provider == NULL || digest_provider->create == NULL) {
        errno = ENOSYS;
        return NULL;
    }
    return digest_provider->create(type);
}

void ob_digest_destroy(ob_digest *digest)
{
    if (digest == NULL)
        return;
    digest->ops->destroy(digest);
}

int ob_digest_clear(ob_digest *digest)
{
    if (digest == NULL) {
        errno = EINVAL;
        return 1;
    }
    return digest->ops->clear(digest);
}

int ob_digest_update(ob_digest *digest, const void *data, size_t length)
{
    if (digest == NULL) {
        errno = EINVAL;
        return 1;
    }
    return digest->ops->update(digest, data, length);
}

int ob_digest_final(ob_digest *digest, uint8_t *out)
{
    if (digest == NULL) {
        errno = EINVAL;
        return 1;
    }
    return digest->ops->final(digest, out);
}

/* One-shot digest through the provider, without creating a digest object. */
int ob_digest_compute(int type, const void *data, size_t length, uint8_t *out)
{
    if (digest_provider == NULL || digest_provider->compute == NULL) {
        errno = ENOSYS;
        return 1;
    }
    return digest_provider->compute(type, data, length, out);
}

/* Fixed constants rather than questions to the provider, so buffers can be sized even with no
   digest provider installed; an unknown type gives 0. */
size_t ob_digest_size(int type)
{
    switch (type) {
    case OB_DIGEST_MD5:
        return 16;
    case OB_DIGEST_SHA256:
        return 32;
    default:
        return 0;
    }
}

/* ---- HMAC ---- */

ob_hmac *ob_hmac_create(int type)
{
    if (hmac_provider == NULL || hmac_provider->create == NULL) {
        errno = ENOSYS;
        return NULL;
    }
    return hmac_provider->create(type);
}

void ob_hmac_destroy(ob_hmac *hmac)
{
    if (hmac == NULL)
        return;
    hmac->ops->destroy(hmac);
}

int ob_hmac_clear(ob_hmac *hmac)
{
    if (hmac == NULL) {
        errno = EINVAL;
        return 1;
    }
    return hmac->ops->clear(hmac);
}

int ob_hmac_set_key(ob_hmac *hmac, const uint8_t *key, size_t length)
{
    if (hmac == NULL) {
        errno = EINVAL;
        return 1;
    }
    return hmac->ops->set_key(hmac, key, length);
}

int ob_hmac_update(ob_hmac *hmac, const void *data, size_t length)
{
    if (hmac == NULL) {
        errno = EINVAL;
        return 1;
    }
    return hmac->ops->update(hmac, data, length);
}

int ob_hmac_final(ob_hmac *hmac, uint8_t *out)
{
    if (hmac == NULL) {
        errno = EINVAL;
        return 1;
    }
    return hmac->ops->final(hmac, out);
}

size_t ob_hmac_size(int type)
{
    return type == OB_HMAC_SHA256 ? 32 : 0;
}

/* ---- password hash ---- */

int ob_pwdhash_hash(const char *passphrase, uint8_t argon2Type, uint8_t version, uint32_t memoryKiB,
                    uint16_t iterations, uint16_t parallelism, const uint8_t *salt,
                    size_t saltLength, uint8_t *out, size_t outLength)
{
    if (pwdhash_provider == NULL || pwdhash_provider->hash == NULL) {
        errno = ENOSYS;
        return 1;
    }
    return pwdhash_provider->hash(passphrase, argon2Type, version, memoryKiB, iterations,
                                  parallelism, salt, saltLength, out, outLength);
}

/* ---- key wrapper ---- */

size_t ob_key_wrapper_wrapped_size(size_t length)
{
    /* 0 doubles as the failure value, with errno ENOSYS, so a caller must check for 0 before
       allocating a buffer of this size. */
    if (key_wrapper_provider == NULL || key_wrapper_provider->wrapped_size == NULL) {
        errno = ENOSYS;
        return 0;
    }
    return key_wrapper_provider->wrapped_size(length);
}

size_t ob_key_wrapper_unwrapped_size(size_t length)
{
    if (key_wrapper_provider == NULL || key_wrapper_provider->unwrapped_size == NULL) {
        errno = ENOSYS;
        return 0;
    }
    return key_wrapper_provider->unwrapped_size(length);
}

int ob_key_wrapper_wrap(const uint8_t *kek, size_t kekLength, const uint8_t *input,
                        size_t inputLength, uint8_t *out)
{
    if (key_wrapper_provider == NULL || key_wrapper_provider->wrap == NULL) {
        errno = ENOSYS;
        return 1;
    }
    /* Any non-zero provider result, for example -1, becomes 1 to match the header's 0 / 1
       contract; most other forwarders pass the provider's result unchanged. */
    return key_wrapper_provider->wrap(kek, kekLength, input, inputLength, out) != 0 ? 1 : 0;
}

int ob_key_wrapper_unwrap(const uint8_t *kek, size_t kekLength, const uint8_t *input,
                          size_t inputLength, uint8_t *out)
{
    if (key_wrapper_provider == NULL || key_wrapper_provider->unwrap == NULL) {
        errno = ENOSYS;
        return 1;
    }
    return key_wrapper_provider->unwrap(kek, kekLength, input, inputLength, out) != 0 ? 1 : 0;
}

/* ---- random generator ---- */

int ob_random_generator_generate_bytes(uint8_t *out, size_t length)
{
    if (random_generator_provider == NULL || random_generator_provider->generate_bytes == NULL) {
        errno = ENOSYS;
        return 1;
    }
    return random_generator_provider->generate_bytes(out, length);
}

int ob_random_generator_generate_string(char *out, size_t size, const char *alphabet,
                                        size_t alphabetLength)
{
    /* The arguments are checked before any random bytes are drawn; size counts the terminator, so
       size 1 gives count 0, no random call and an empty string. */
    if (out == NULL || size == 0 || alphabet == NULL || alphabetLength == 0) {
        errno = EINVAL;
        return 1;
    }
    size_t count = size - 1;
    /* The random bytes are written straight into out and then replaced in place by alphabet
       characters, so no second buffer is needed; alphabet is indexed by position and need not end
       with a zero byte. */
    if (count > 0 && ob_random_generator_generate_bytes((uint8_t *)out, count) != 0)
        return 1;
    for (size_t i = 0; i < count; i++) {
        /* The byte is read as a signed 8-bit value and widened to 64 bits, so the bytes
         * 0x80-0xFF give values from 2^64 - 128 upwards; names made earlier followed this. */
        uint64_t value = (uint64_t)(int64_t)(int8_t)(uint8_t)out[i];
        /* With a 26-letter alphabet, byte 0xFF becomes 2^64 - 1, and 2^64 - 1 mod 26 is 15, so it
           picks alphabet[15] where 255 mod 26 would have picked alphabet[21]. */
        out[i] = alphabet[value % alphabetLength];
    }
    out[count] = '\0';
    return 0;
}

/* ---- base64 ---- */

int ob_base64_encode(const uint8_t *data, size_t length, char *out, size_t *outLength)
{
    if (base64_provider == NULL || base64_provider->encode == NULL) {
        errno = ENOSYS;
        return 1;
    }
    return base64_provider->encode(data, length, out, outLength);
}

int ob_base64_decode(const char *text, uint8_t *out, size_t *outLength)
{
    if (base64_provider == NULL || base64_provider->decode == NULL) {
        errno = ENOSYS;
        return 1;
    }
    /* The provider is checked first, so a NULL text with no provider reports ENOSYS rather than
       EINVAL; the length comes from strlen, so text must end with a zero byte. */
    if (text == NULL) {
        errno = EINVAL;
        return 1;
    }
    return base64_provider->decode(text, strlen(text), out, outLength);
}

size_t ob_base64_encoded_size(size_t n)
{
    /* The 4/3 estimate plus 2 is raised to one less than a multiple of 4, then 2 is added. For n =
       4: 16/3 = 5, +2 = 7, |3 = 7, +2 = 9, which holds the 8 encoded characters and the zero byte;
       for n = 0: 2|3 = 3, +2 = 5. */
    return ((n * 4 / 3 + 2) | 3) + 2;
}

/*
 * The provider tables implemented over Botan's C interface.
 */
#ifndef OB_BOTAN_H
#define OB_BOTAN_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Installs the Botan tables in the order symmetric cryptor, digest, base64, password hash,
 * key wrapper, random generator, HMAC. Allocates nothing; may be called any number of times.
 */
void ob_register_botan_providers(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Command-line driver over the core's public interface, for the format tests: encrypts and
 * decrypts whole files with the encrypted-file manager, the way the application does.
 *
 *   ob_container_tool encrypt SRC DST [options]
 *   ob_container_tool decrypt SRC DST [options]
 *   ob_container_tool info PATH [options]
 *
 * Options:
 *   --mode xts|cbc        mode of a new file (default xts)
 *   --password P          encrypt: derive a new KEK (source name "local", AES-256, Argon2id v19,
 *                         random 16-byte salt) and add it to the storage;
 *                         decrypt/info: answer the pass-phrase callback with P
 *   --argon MEM,T,P       Argon2 memory (KiB), passes and lanes (default 262144,5,1)
 *   --kek HEX --id ID     add a raw 32-byte KEK with this id (UTF-8 text) to the storage
 *   --name NAME           name of the raw KEK (default "raw")
 *   --salt HEX            give the raw KEK an Argon2 extension with this salt and the --argon
 *                         values, as a stored password-derived key has (the file gets variant 5)
 *   --overwrite           let the output replace an existing file
 *
 * Prints "id=... name=... kek=HEX" after deriving a key, "callbacks=N" after decrypt/info, and
 * on failure "errno=N" on standard error; exit status 0 on success, 1 on failure, 2 on usage.
 */
#include "ob_botan.h"
#include "ob_encrypted_file_manager.h"
#include "ob_file_handle.h"
#include "ob_kek_derive.h"
#include "ob_kek_extension.h"
#include "ob_kek_storage.h"
#include "ob_providers.h"
#include "ob_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define AES_256_CODE 0x470F

typedef struct options {
    const char *mode;
    const char *password;
    const char *kek_hex;
    const char *id;
    const char *name;
    const char *salt_hex;
    uint32_t memory_kib;
    uint16_t iterations;
    uint16_t parallelism;
    int overwrite;
} options;

static int callback_calls;

static int usage(void)
{
    fprintf(stderr, "usage: ob_container_tool encrypt|decrypt SRC DST [options] | info PATH [options]\n");
    return 2;
}

static int fail(const char *what)
{
    int saved = errno;
    fprintf(stderr, "%s failed\nerrno=%d (%s)\n", what, saved, strerror(saved));
    return 1;
}

/* Answers the manager's pass-phrase request with the --password text. */
static int passphrase_callback(ob_const_buffer id, ob_const_buffer name, char **passphrase,
                               void *user)
{
    (void)id;
    (void)name;
    callback_calls++;
    *passphrase = strdup((const char *)user);
    return *passphrase == NULL;
}

static char *utf16_to_text(const uint8_t *bytes, size_t length)
{
    char *text = NULL;
    if (length == 0)
        return strdup("");
    if (ob_utf16_to_utf8((const uint16_t *)bytes, length, &text) != 0)
        return strdup("?");
    return text;
}

static uint8_t *hex_bytes(const char *hex, size_t *length)
{
    uint8_t *bytes = ob_hex_decode(NULL, hex, length);
    if (bytes == NULL || strlen(hex) % 2 != 0) {
        fprintf(stderr, "bad hex text: %s\n", hex);
        exit(2);
    }
    return bytes;
}

/* The manager's factory is rooted at "/", so every path handed to it is made absolute. */
static char *absolute(const char *path)
{
    if (path[0] == '/')
        return strdup(path);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL)
        return NULL;
    size_t n = strlen(cwd) + strlen(path) + 2;
    char *out = malloc(n);
    if (out != NULL)
        snprintf(out, n, "%s/%s", cwd, path);
    return out;
}

/* Derives a new key as the application does for encryption with a password. */
static int derive_key(ob_kek_storage *storage, const options *o, uint16_t **id, size_t *id_length)
{
    uint8_t salt[16];
    if (ob_random_generator_generate_bytes(salt, sizeof salt) != 0)
        return fail("ob_random_generator_generate_bytes");
    ob_kek_params params;
    memset(&params, 0, sizeof params);
    if (ob_kek_derive(o->password, "local", OB_CIPHER_AES, 32, OB_ARGON2ID, OB_ARGON2_VERSION,
                      o->memory_kib, o->iterations, o->parallelism, salt, sizeof salt,
                      &params) != 0)
        return fail("ob_kek_derive");
    if (ob_kek_storage_add(storage, params.id, params.id_length, params.name, params.name_length,
                           params.code, params.extension, params.key, params.key_length) != 0) {
        ob_kek_params_clear(&params);
        return fail("ob_kek_storage_add");
    }
    char *id_text = utf16_to_text(params.id, params.id_length);
    char *name_text = utf16_to_text(params.name, params.name_length);
    char *key_hex = ob_hex_encode(NULL, params.key, params.key_length);
    printf("id=%s name=%s kek=%s\n", id_text, name_text, key_hex);
    free(id_text);
    free(name_text);
    free(key_hex);
    *id = malloc(params.id_length);
    if (*id == NULL) {
        ob_kek_params_clear(&params);
        return fail("malloc");
    }
    memcpy(*id, params.id, params.id_length);
    *id_length = params.id_length;
    ob_kek_params_clear(&params);
    return 0;
}

/* Adds the raw KEK of --kek/--id/--name (with an Argon2 extension when --salt is given). */
static int add_raw_key(ob_kek_storage *storage, const options *o, uint16_t **id, size_t *id_length)
{
    size_t key_length = 0, salt_length = 0;
    uint8_t *key = hex_bytes(o->kek_hex, &key_length);
    uint16_t *name = NULL;
    size_t name_length = 0;
    ob_kek_extension *extension = NULL;
    int rc = 1;
    if (ob_utf8_to_utf16(o->id, id, id_length) != 0 ||
        ob_utf8_to_utf16(o->name, &name, &name_length) != 0) {
        fprintf(stderr, "id and name must be non-empty UTF-8\n");
        goto out;
    }
    if (o->salt_hex != NULL) {
        uint8_t *salt = hex_bytes(o->salt_hex, &salt_length);
        ob_const_buffer s = {salt, salt_length};
        extension = ob_argon2_extension_create(32, OB_ARGON2ID, OB_ARGON2_VERSION, o->memory_kib,
                                               o->iterations, o->parallelism, s);
        free(salt);
        if (extension == NULL) {
            rc = fail("ob_argon2_extension_create");
            goto out;
        }
    }
    if (ob_kek_storage_add(storage, (const uint8_t *)*id, *id_length, (const uint8_t *)name,
                           name_length, AES_256_CODE, extension, key, key_length) != 0) {
        rc = fail("ob_kek_storage_add");
        goto out;
    }
    rc = 0;
out:
    ob_kek_extension_free(extension);
    ob_wipe(key, key_length, 0, key_length);
    free(key);
    free(name);
    return rc;
}

static int parse_argon(const char *text, options *o)
{
    unsigned long m, t, p;
    if (sscanf(text, "%lu,%lu,%lu", &m, &t, &p) != 3 || m > UINT32_MAX || t > UINT16_MAX ||
        p > UINT16_MAX)
        return 1;
    o->memory_kib = (uint32_t)m;
    o->iterations = (uint16_t)t;
    o->parallelism = (uint16_t)p;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const char *command = argv[1];
    int paths = strcmp(command, "info") == 0 ? 1 : 2;
    if (argc < 2 + paths)
        return usage();
    options o = {"xts", NULL, NULL, NULL, "raw", NULL, 262144, 5, 1, 0};
    for (int i = 2 + paths; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--overwrite") == 0) {
            o.overwrite = 1;
            continue;
        }
        if (v == NULL)
            return usage();
        i++;
        if (strcmp(a, "--mode") == 0)
            o.mode = v;
        else if (strcmp(a, "--password") == 0)
            o.password = v;
        else if (strcmp(a, "--kek") == 0)
            o.kek_hex = v;
        else if (strcmp(a, "--id") == 0)
            o.id = v;
        else if (strcmp(a, "--name") == 0)
            o.name = v;
        else if (strcmp(a, "--salt") == 0)
            o.salt_hex = v;
        else if (strcmp(a, "--argon") == 0) {
            if (parse_argon(v, &o) != 0)
                return usage();
        } else
            return usage();
    }
    int mode = strcmp(o.mode, "cbc") == 0 ? OB_MODE_CBC : strcmp(o.mode, "xts") == 0 ? OB_MODE_XTS : 0;
    if (mode == 0 || (o.kek_hex != NULL) != (o.id != NULL))
        return usage();

    ob_register_botan_providers();
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ob_file_handle *factory = root >= 0 ? plain_file_handle_create(root, 1) : NULL;
    ob_kek_storage *storage = memory_kek_storage_create();
    ob_encrypted_file_manager *manager =
        factory != NULL && storage != NULL ? ob_encrypted_file_manager_create(factory, storage) : NULL;
    if (manager == NULL)
        return fail("setting up the manager");

    char *src = absolute(argv[2]);
    char *dst = paths == 2 ? absolute(argv[3]) : NULL;
    uint16_t *id = NULL;
    size_t id_length = 0;
    int rc = 0;
    if (o.kek_hex != NULL)
        rc = add_raw_key(storage, &o, &id, &id_length);

    if (rc == 0 && strcmp(command, "encrypt") == 0) {
        if (id == NULL && o.password != NULL)
            rc = derive_key(storage, &o, &id, &id_length);
        else if (id == NULL)
            rc = usage();
        if (rc == 0 && ob_encrypted_file_manager_encrypt(manager, src, dst, o.overwrite,
                                                         (const uint8_t *)id, id_length, mode,
                                                         NULL, NULL) != 0)
            rc = fail("ob_encrypted_file_manager_encrypt");
    } else if (rc == 0 && (strcmp(command, "decrypt") == 0 || strcmp(command, "info") == 0)) {
        if (o.password != NULL)
            ob_encrypted_file_manager_set_passphrase_callback(manager, passphrase_callback,
                                                              (void *)o.password);
        if (strcmp(command, "decrypt") == 0) {
            if (ob_encrypted_file_manager_decrypt(manager, src, dst, o.overwrite, NULL, NULL) != 0)
                rc = fail("ob_encrypted_file_manager_decrypt");
        } else {
            uint8_t id_buffer[258], name_buffer[256];
            ob_file_info info;
            memset(&info, 0, sizeof info);
            info.kek_id = id_buffer;
            info.kek_name = name_buffer;
            int r = ob_encrypted_file_manager_get_file_info(manager, src, &info);
            if (r < 0) {
                rc = fail("ob_encrypted_file_manager_get_file_info");
            } else {
                printf("encrypted=%d\n", r);
                if (r == 1) {
                    char *i = utf16_to_text(id_buffer, info.kek_id_length);
                    char *n = utf16_to_text(name_buffer, info.kek_name_length);
                    printf("id=%s\nname=%s\ncipher=%d\nmode=%d\nsupported=%d\nkek_available=%d\n"
                           "passphrase_derived=%d\ndamaged=%d\n",
                           i, n, info.cipher, info.mode, info.supported, info.kek_available,
                           info.passphrase_derived, info.damaged);
                    free(i);
                    free(n);
                }
            }
        }
        printf("callbacks=%d\n", callback_calls);
    } else if (rc == 0) {
        rc = usage();
    }

    free(id);
    free(src);
    free(dst);
    ob_encrypted_file_manager_release(manager);
    ob_kek_storage_release(storage);
    ob_file_handle_release(factory);
    return rc;
}

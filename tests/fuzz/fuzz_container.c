/*
 * libFuzzer harness over the reading side of the encrypted-file format: the header's validity
 * test and accessors on the input's first 4096 bytes, then the whole input as a file on disk
 * through the manager's file information and decryption.
 *
 * The manager's storage holds one KEK (with an Argon2 extension) and its pass-phrase callback
 * answers with a fixed pass-phrase, so inputs derived from the seed corpus reach the DEK unwrap,
 * the sector layer and the integrity hash. Inputs whose Argon2 record asks for more than a small
 * cost are not decrypted: the point is the parsing, not Argon2's running time.
 */
#include "ob_botan.h"
#include "ob_encrypted_file_header.h"
#include "ob_encrypted_file_manager.h"
#include "ob_file_handle.h"
#include "ob_kek_extension.h"
#include "ob_kek_storage.h"
#include "ob_utils.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Must match tests/fuzz/make_seeds.py. */
static const char kek_id_text[] = "{F0220000-0000-4000-8000-00000000F022}";
static const char passphrase[] = "fuzz pass-phrase";

#define MAX_ARGON2_MEMORY_KIB 1024u
#define MAX_ARGON2_ITERATIONS 4u
#define MAX_ARGON2_LANES 4u

static ob_encrypted_file_manager *manager;
static ob_kek_storage *storage;
static uint16_t *kek_id, *kek_name;
static size_t kek_id_length, kek_name_length;
static ob_kek_extension *kek_extension;
static uint8_t kek_key[32];
static char input_path[4096];
static char output_path[4096];
static char work_dir[4096];

static int answer_passphrase(ob_const_buffer id, ob_const_buffer name, char **out, void *user)
{
    (void)id;
    (void)name;
    (void)user;
    *out = strdup(passphrase);
    return *out == NULL;
}

/* Leaves the storage holding only the harness's KEK: the pass-phrase road adds the KEKs it
 * derives, which must not pile up from one input to the next. */
static void reset_storage(void)
{
    ob_kek_storage_remove_all(storage);
    if (ob_kek_storage_add(storage, (const uint8_t *)kek_id, kek_id_length,
                           (const uint8_t *)kek_name, kek_name_length, 0x470F, kek_extension,
                           kek_key, sizeof kek_key) != 0)
        abort();
}

static void remove_work_dir(void)
{
    unlink(input_path);
    unlink(output_path);
    rmdir(work_dir);
}

static void setup(void)
{
    ob_register_botan_providers();
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ob_file_handle *factory = plain_file_handle_create(root, 1);
    storage = memory_kek_storage_create();
    for (size_t i = 0; i < sizeof kek_key; i++)
        kek_key[i] = (uint8_t)(0x40 + i);
    uint8_t salt[16];
    memset(salt, 's', sizeof salt);
    ob_const_buffer s = {salt, sizeof salt};
    kek_extension = ob_argon2_extension_create(32, 2, 19, 8, 1, 1, s);
    if (factory == NULL || storage == NULL || kek_extension == NULL ||
        ob_utf8_to_utf16(kek_id_text, &kek_id, &kek_id_length) != 0 ||
        ob_utf8_to_utf16("fuzz", &kek_name, &kek_name_length) != 0) {
        fprintf(stderr, "fuzz setup failed\n");
        abort();
    }
    reset_storage();
    manager = ob_encrypted_file_manager_create(factory, storage);
    if (manager == NULL)
        abort();
    ob_encrypted_file_manager_set_passphrase_callback(manager, answer_passphrase, NULL);
    ob_file_handle_release(factory); /* the manager holds its own reference */

    const char *tmp = getenv("TMPDIR");
    snprintf(work_dir, sizeof work_dir, "%s/ob-fuzz-XXXXXX",
             tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(work_dir) == NULL)
        abort();
    snprintf(input_path, sizeof input_path, "%s/input.qelvox", work_dir);
    snprintf(output_path, sizeof output_path, "%s/output", work_dir);
    atexit(remove_work_dir);
}

/* Exercises every read accessor of a header that passed the validity test. */
static int inspect_header(ob_encrypted_file_header *header)
{
    int affordable = 1;
    ob_const_buffer b;
    volatile size_t sink = 0;
    if (ob_encrypted_file_header_get_kek_id(header, &b) == 0)
        for (size_t i = 0; i < b.size; i++)
            sink += b.data[i];
    if (ob_encrypted_file_header_get_kek_name(header, &b) == 0)
        for (size_t i = 0; i < b.size; i++)
            sink += b.data[i];
    if (ob_encrypted_file_header_get_wrapped_dek(header, &b) == 0)
        for (size_t i = 0; i < b.size; i++)
            sink += b.data[i];
    if (ob_encrypted_file_header_get_kek_checksum(header, &b) == 0)
        for (size_t i = 0; i < b.size; i++)
            sink += b.data[i];
    sink += (size_t)ob_encrypted_file_header_has_kek_extension(header);
    sink += (size_t)ob_encrypted_file_header_has_integrity_hash(header);
    sink += (size_t)ob_encrypted_file_header_get_algorithm(header);
    sink += (size_t)ob_encrypted_file_header_get_mode(header);
    sink += ob_encrypted_file_header_get_iv(header)[15];
    sink += ob_encrypted_file_header_get_tail(header)[535];
    sink += ob_encrypted_file_header_get_hash_area(header)[67];
    ob_kek_extension *extension = NULL;
    if (ob_encrypted_file_header_get_kek_extension(header, &extension) == 0 && extension != NULL) {
        for (size_t i = 0; i < extension->salt_length; i++)
            sink += extension->salt[i];
        if (extension->memory_kib > MAX_ARGON2_MEMORY_KIB ||
            extension->iterations > MAX_ARGON2_ITERATIONS ||
            extension->parallelism > MAX_ARGON2_LANES)
            affordable = 0;
        ob_buffer serialised = {NULL, 0};
        if (ob_kek_extension_serialize(extension, &serialised) == 0) {
            ob_const_buffer c = {serialised.data, serialised.size};
            ob_kek_extension *back = ob_kek_extension_deserialize(c);
            if (back == NULL || back->salt_length != extension->salt_length ||
                back->memory_kib != extension->memory_kib)
                abort();
            ob_kek_extension_free(back);
            free(serialised.data);
        }
        ob_kek_extension_free(extension);
    }
    ob_encrypted_file_header_convert_legacy_id(header);
    if (ob_encrypted_file_header_get_kek_id(header, &b) == 0 && b.size > OB_HEADER_KEK_ID_FIELD_SIZE)
        abort();
    (void)sink;
    return affordable;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (manager == NULL)
        setup();

    int affordable = 1;
    ob_encrypted_file_header *header = ob_encrypted_file_header_copy(data, size);
    if (header != NULL) {
        if (!ob_encrypted_file_header_is_valid(header))
            abort(); /* copy promises a valid header */
        affordable = inspect_header(header);
        ob_encrypted_file_header_destroy(header);
    }

    FILE *f = fopen(input_path, "wb");
    if (f == NULL || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();

    uint8_t id[258], name[256];
    ob_file_info info;
    memset(&info, 0, sizeof info);
    info.kek_id = id;
    info.kek_name = name;
    int encrypted = ob_encrypted_file_manager_get_file_info(manager, input_path, &info);
    if (encrypted < 0)
        abort(); /* the file exists and is readable */
    if (encrypted == 1 && (info.kek_id_length > sizeof id || info.kek_name_length > sizeof name))
        abort();

    if (affordable) {
        if (ob_encrypted_file_manager_decrypt(manager, input_path, output_path, 1, NULL, NULL) == 0 &&
            encrypted == 1) {
            /* A successful decryption yields exactly the plain size the stored size implies. */
            FILE *o = fopen(output_path, "rb");
            if (o == NULL || fseek(o, 0, SEEK_END) != 0 || ftell(o) != (long)size - 4096)
                abort();
            fclose(o);
        }
        unlink(output_path);
        reset_storage();
    }
    return 0;
}

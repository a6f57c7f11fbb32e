/*
 * Throughput benchmark of the file-encryption core and of the primitives beneath it.
 *
 *   ob_bench encrypt SRC DST    encrypt a file with a stored key (variant with integrity hash)
 *   ob_bench decrypt SRC DST    decrypt a file written by "ob_bench encrypt"
 *   ob_bench xts THREADS MIB [encrypt|decrypt|encrypt-bulk|decrypt-bulk]
 *                               AES-256-XTS through Botan's C interface, MIB MiB per thread:
 *                               one 512-byte sector per call (as the sector layer calls it), or
 *                               with "-bulk" one 130048-byte call per step, for reference
 *   ob_bench hmac MIB           HMAC-SHA-256 through Botan's C interface, 130048-byte updates
 *
 * Each prints one line of key=value pairs: seconds, bytes, mb_per_s (10^6 bytes per second) and
 * max_rss_kib (peak resident set of the process).
 *
 * The stored key is a fixed KEK that carries an Argon2 extension, as a key from the key database
 * does, so the file gets the integrity hash; no Argon2 runs, since the KEK is in the storage.
 */
#include "ob_botan.h"
#include "ob_encrypted_file_manager.h"
#include "ob_file_handle.h"
#include "ob_kek_extension.h"
#include "ob_kek_storage.h"
#include "ob_utils.h"

#include <botan/ffi.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define SECTOR 512
#define STEP 130048

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long max_rss_kib(void)
{
    struct rusage ru;
    return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : -1;
}

static void report(const char *what, double seconds, double bytes)
{
    printf("%s seconds=%.3f bytes=%.0f mb_per_s=%.1f max_rss_kib=%ld\n", what, seconds, bytes,
           bytes / seconds / 1e6, max_rss_kib());
}

static void die(const char *what)
{
    fprintf(stderr, "%s failed: %s\n", what, strerror(errno));
    exit(1);
}

/* ---------------------------------------------------------------------------------------- */
/* Whole files through the encrypted-file manager. */

static const char kek_id_text[] = "{0B0E4C11-0000-4000-8000-00000000BE4C}";

static int run_file(int encrypt, const char *src, const char *dst)
{
    ob_register_botan_providers();
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ob_file_handle *factory = root >= 0 ? plain_file_handle_create(root, 1) : NULL;
    ob_kek_storage *storage = memory_kek_storage_create();
    if (factory == NULL || storage == NULL)
        die("setup");

    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; i++)
        key[i] = (uint8_t)(0xA5 ^ (i * 29));
    uint8_t salt[16] = {0};
    ob_const_buffer s = {salt, sizeof salt};
    ob_kek_extension *extension = ob_argon2_extension_create(32, 2, 19, 262144, 5, 1, s);
    uint16_t *id = NULL, *name = NULL;
    size_t id_length = 0, name_length = 0;
    if (extension == NULL || ob_utf8_to_utf16(kek_id_text, &id, &id_length) != 0 ||
        ob_utf8_to_utf16("Derived_bench@2024-01-01T00:00:00Z", &name, &name_length) != 0)
        die("key setup");
    if (ob_kek_storage_add(storage, (const uint8_t *)id, id_length, (const uint8_t *)name,
                           name_length, 0x470F, extension, key, sizeof key) != 0)
        die("ob_kek_storage_add");
    ob_kek_extension_free(extension);

    ob_encrypted_file_manager *manager = ob_encrypted_file_manager_create(factory, storage);
    if (manager == NULL)
        die("ob_encrypted_file_manager_create");

    struct stat st;
    if (stat(src, &st) != 0)
        die("stat");
    /* Botan sets up its locked memory pool at the first key of the process, which the program
     * does while it opens the key database. Done here before the clock starts, so that the
     * figure is the file work alone and compares with the program's run minus its start. */
    botan_mac_t warm;
    if (botan_mac_init(&warm, "HMAC(SHA-256)", 0) == 0) {
        botan_mac_set_key(warm, key, sizeof key);
        botan_mac_destroy(warm);
    }
    double t0 = now();
    int rc = encrypt ? ob_encrypted_file_manager_encrypt(manager, src, dst, 1, (const uint8_t *)id,
                                                         id_length, OB_MODE_XTS, NULL, NULL)
                     : ob_encrypted_file_manager_decrypt(manager, src, dst, 1, NULL, NULL);
    double t = now() - t0;
    if (rc != 0)
        die(encrypt ? "ob_encrypted_file_manager_encrypt" : "ob_encrypted_file_manager_decrypt");
    double plain = encrypt ? (double)st.st_size : (double)st.st_size - 4096;
    report(encrypt ? "encrypt" : "decrypt", t, plain);

    ob_encrypted_file_manager_release(manager);
    ob_kek_storage_release(storage);
    ob_file_handle_release(factory);
    free(id);
    free(name);
    return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Raw AES-256-XTS, one sector per cipher operation. */

typedef struct xts_job {
    size_t bytes;
    size_t unit;   /* bytes per cipher operation: 512, or a whole step */
    uint32_t flags; /* BOTAN_CIPHER_INIT_FLAG_ENCRYPT or _DECRYPT */
    size_t processed;
    uint8_t *buffer;
    int failed;
} xts_job;

static void *xts_worker(void *arg)
{
    xts_job *job = arg;
    botan_cipher_t cipher;
    uint8_t key[64];
    for (size_t i = 0; i < sizeof key; i++)
        key[i] = (uint8_t)(i * 7 + 1);
    if (botan_cipher_init(&cipher, "AES-256/XTS/NoPadding", job->flags) != 0 ||
        botan_cipher_set_key(cipher, key, sizeof key) != 0) {
        job->failed = 1;
        return NULL;
    }
    uint8_t tweak[16] = {0};
    uint64_t sector = 0;
    for (size_t done = 0; done < job->bytes; done += STEP) {
        size_t n = job->bytes - done < STEP ? job->bytes - done : STEP;
        for (size_t off = 0; off + job->unit <= n; off += job->unit, sector++) {
            for (int b = 0; b < 8; b++)
                tweak[b] = (uint8_t)(sector >> (8 * b));
            size_t written = 0, consumed = 0;
            uint8_t *p = job->buffer + off;
            if (botan_cipher_start(cipher, tweak, sizeof tweak) != 0 ||
                botan_cipher_update(cipher, BOTAN_CIPHER_UPDATE_FLAG_FINAL, p, job->unit, &written,
                                    p, job->unit, &consumed) != 0 ||
                written != job->unit) {
                job->failed = 1;
                botan_cipher_destroy(cipher);
                return NULL;
            }
            job->processed += job->unit;
        }
    }
    botan_cipher_destroy(cipher);
    return NULL;
}

static int run_xts(int threads, size_t mib, int decrypt, int bulk)
{
    pthread_t *ids = calloc((size_t)threads, sizeof *ids);
    xts_job *jobs = calloc((size_t)threads, sizeof *jobs);
    if (ids == NULL || jobs == NULL)
        die("calloc");
    for (int i = 0; i < threads; i++) {
        jobs[i].bytes = mib << 20;
        jobs[i].unit = bulk ? STEP : SECTOR;
        jobs[i].flags = decrypt ? BOTAN_CIPHER_INIT_FLAG_DECRYPT : BOTAN_CIPHER_INIT_FLAG_ENCRYPT;
        jobs[i].buffer = malloc(STEP);
        if (jobs[i].buffer == NULL)
            die("malloc");
        memset(jobs[i].buffer, i, STEP);
    }
    double t0 = now();
    for (int i = 0; i < threads; i++)
        if (pthread_create(&ids[i], NULL, xts_worker, &jobs[i]) != 0)
            die("pthread_create");
    int failed = 0;
    double processed = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(ids[i], NULL);
        failed |= jobs[i].failed;
        processed += (double)jobs[i].processed;
    }
    double t = now() - t0;
    if (failed) {
        fprintf(stderr, "Botan AES-256/XTS failed\n");
        return 1;
    }
    char what[64];
    snprintf(what, sizeof what, "xts_%s_%s_threads_%d", decrypt ? "decrypt" : "encrypt",
             bulk ? "bulk" : "sector", threads);
    report(what, t, processed);
    for (int i = 0; i < threads; i++)
        free(jobs[i].buffer);
    free(jobs);
    free(ids);
    return 0;
}

/* ---------------------------------------------------------------------------------------- */
/* Raw HMAC-SHA-256. */

static int run_hmac(size_t mib)
{
    botan_mac_t mac;
    uint8_t key[32] = {1}, out[32];
    uint8_t *buffer = malloc(STEP);
    if (buffer == NULL)
        die("malloc");
    memset(buffer, 0x5A, STEP);
    if (botan_mac_init(&mac, "HMAC(SHA-256)", 0) != 0 || botan_mac_set_key(mac, key, sizeof key) != 0) {
        fprintf(stderr, "Botan HMAC(SHA-256) failed\n");
        return 1;
    }
    size_t total = mib << 20;
    double t0 = now();
    for (size_t done = 0; done < total; done += STEP) {
        size_t n = total - done < STEP ? total - done : STEP;
        if (botan_mac_update(mac, buffer, n) != 0) {
            fprintf(stderr, "botan_mac_update failed\n");
            return 1;
        }
    }
    botan_mac_final(mac, out);
    double t = now() - t0;
    botan_mac_destroy(mac);
    free(buffer);
    report("hmac_sha256", t, (double)total);
    return 0;
}

int main(int argc, char **argv)
{
    /* The locked pool the command-line program uses (a size set by the user stays). */
    setenv("BOTAN_MLOCK_POOL_SIZE", "128", 0);
    if (argc == 4 && strcmp(argv[1], "encrypt") == 0)
        return run_file(1, argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "decrypt") == 0)
        return run_file(0, argv[2], argv[3]);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "xts") == 0 && atoi(argv[2]) > 0 &&
        atoi(argv[3]) > 0) {
        const char *how = argc == 5 ? argv[4] : "encrypt";
        int decrypt = strstr(how, "decrypt") != NULL;
        int bulk = strstr(how, "bulk") != NULL;
        return run_xts(atoi(argv[2]), (size_t)atoi(argv[3]), decrypt, bulk);
    }
    if (argc == 3 && strcmp(argv[1], "hmac") == 0 && atoi(argv[2]) > 0)
        return run_hmac((size_t)atoi(argv[2]));
    fprintf(stderr, "usage: ob_bench encrypt|decrypt SRC DST | xts THREADS MIB "
                    "[encrypt|decrypt|encrypt-bulk|decrypt-bulk] | hmac MIB\n");
    return 2;
}

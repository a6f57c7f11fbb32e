// Derives a key for each source name given on the command line ("-" for none) and prints the
// derived name and the identifier as hexadecimal UTF-16LE bytes, one key per line. Run under a
// frozen clock by check_derived_names.py.
#include <cstdio>
#include <cstring>

#include "ob_botan.h"
#include "ob_kek_derive.h"

static void print_hex(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++)
        printf("%02x", data[i]);
}

int main(int argc, char **argv)
{
    ob_register_botan_providers();
    const uint8_t salt[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    for (int i = 1; i < argc; i++) {
        const char *source = strcmp(argv[i], "-") == 0 ? nullptr : argv[i];
        ob_kek_params params;
        if (ob_kek_derive("password", source, OB_CIPHER_AES, 32, OB_ARGON2ID, OB_ARGON2_VERSION, 8,
                          1, 1, salt, sizeof salt, &params) != 0) {
            perror("ob_kek_derive");
            return 1;
        }
        print_hex(params.name, params.name_length);
        printf(" ");
        print_hex(params.id, params.id_length);
        printf("\n");
        ob_kek_params_clear(&params);
    }
    return 0;
}

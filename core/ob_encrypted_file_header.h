/*
 * The 4096-byte header of an encrypted file, held in memory exactly as it lies on disk. Every
 * operation reads or writes its fields at their file offsets (little-endian integers, UTF-16LE
 * texts). The header names the data's algorithm and mode, carries the DEK wrapped under a KEK
 * with the KEK's id, name and checksum, optionally the KEK's Argon2 record (ARGO), the
 * integrity area and the record of the last partial sector.
 */
#ifndef OB_ENCRYPTED_FILE_HEADER_H
#define OB_ENCRYPTED_FILE_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "ob_kek_extension.h"
#include "ob_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OB_HEADER_SIZE 4096

/* Field offsets inside the header image. */
enum {
    OB_HEADER_OFFSET_MAGIC = 0,
    OB_HEADER_OFFSET_MAGIC_END = 32,
    OB_HEADER_OFFSET_EOF_MARK = 36,
    OB_HEADER_OFFSET_FIELD_16 = 128,
    OB_HEADER_OFFSET_FIELD_32 = 132,
    OB_HEADER_OFFSET_VERSION = 136,
    OB_HEADER_OFFSET_VARIANT = 140,
    OB_HEADER_OFFSET_MODE = 144,
    OB_HEADER_OFFSET_IV_SIZE = 148,
    OB_HEADER_OFFSET_RANDOM_SIZE = 160,
    OB_HEADER_OFFSET_DEK_AREA_SIZE = 164,
    OB_HEADER_OFFSET_IV = 168,
    OB_HEADER_OFFSET_DEK_INFO_SET = 208,
    OB_HEADER_OFFSET_KEK_ID = 212,
    OB_HEADER_OFFSET_ARGO_OFFSET = 470,
    OB_HEADER_OFFSET_DEK_INFO_LENGTH = 472,
    OB_HEADER_OFFSET_DEK_INFO_MAGIC = 476,
    OB_HEADER_OFFSET_DEK_INFO_ONE = 480,
    OB_HEADER_OFFSET_ALGORITHM = 484,
    OB_HEADER_OFFSET_DEK_BITS = 488,
    OB_HEADER_OFFSET_BLOCK_BITS = 492,
    OB_HEADER_OFFSET_WRAPPED_DEK = 500,
    OB_HEADER_OFFSET_KEK_CHECKSUM = 576,
    OB_HEADER_OFFSET_KEK_NAME = 584,
    OB_HEADER_OFFSET_XKSA = 848,
    OB_HEADER_OFFSET_ARGO = 856,
    OB_HEADER_OFFSET_HASH_AREA = 3492,
    OB_HEADER_OFFSET_HASH_KEY = 3496,
    OB_HEADER_OFFSET_HASH_MAC = 3528,
    OB_HEADER_OFFSET_TAIL = 3560,
    OB_HEADER_OFFSET_TAIL_OFFSET = 3568,
    OB_HEADER_OFFSET_TAIL_PADDING = 3576,
    OB_HEADER_OFFSET_TAIL_DATA = 3584
};

enum {
    OB_HEADER_VERSION_600 = 600,
    OB_HEADER_VERSION_700 = 700,
    OB_HEADER_VARIANT_LEGACY = 1,
    OB_HEADER_VARIANT_PLAIN = 2, /* no integrity hash */
    OB_HEADER_VARIANT_HASHED = 5 /* integrity area and HMAC */
};

/* Header numbering of the ciphers (the ob_dek_info cipher and the algorithm index). */
enum {
    OB_HEADER_CIPHER_NONE = 0,
    OB_HEADER_CIPHER_AES = 1,
    OB_HEADER_CIPHER_DES_EDE = 2,
    OB_HEADER_CIPHER_IDEA = 3
};

#define OB_HEADER_ALGORITHM_AES_CBC 0x20001u
#define OB_HEADER_ALGORITHM_AES_XTS 0x2000Cu
#define OB_HEADER_ALGORITHM_DES_EDE 0x20003u
#define OB_HEADER_ALGORITHM_IDEA 0x20004u
#define OB_HEADER_DEK_INFO_MAGIC 0x77FF22CDu

#define OB_HEADER_KEK_ID_FIELD_SIZE 258   /* bytes 212..469 */
#define OB_HEADER_KEK_NAME_FIELD_SIZE 256 /* bytes 584..839 */
#define OB_HEADER_KEK_CHECKSUM_SIZE 8
#define OB_HEADER_WRAPPED_DEK_MAX 76
#define OB_HEADER_ARGO_FIXED_SIZE 20
#define OB_HEADER_ARGO_SALT_MAX 1024
#define OB_HEADER_HASH_AREA_SIZE 68 /* "HASH", encrypted key, MAC */
#define OB_HEADER_TAIL_SIZE 536     /* bytes 3560..4095 */
#define OB_SECTOR_SIZE 512

/* The image itself: 4096 bytes, nothing else. */
typedef struct ob_encrypted_file_header {
    uint8_t bytes[OB_HEADER_SIZE];
} ob_encrypted_file_header;

/* What set_dek_info writes; the record only points at its parts, which the caller owns. */
typedef struct ob_dek_info {
    const uint8_t *wrapped_dek;
    size_t wrapped_dek_length;
    size_t dek_length; /* plain DEK bytes */
    const uint8_t *kek_id; /* UTF-16LE */
    size_t kek_id_length;
    const uint8_t *kek_name; /* UTF-16LE */
    size_t kek_name_length;
    const uint8_t *kek_checksum;
    size_t kek_checksum_length;
    int cipher; /* header numbering 1..3 */
    int mode;   /* 1 CBC, 2 XTS */
    const ob_kek_extension *extension; /* may be NULL */
} ob_dek_info;

ob_encrypted_file_header *ob_encrypted_file_header_create(uint32_t variant);
void ob_encrypted_file_header_destroy(ob_encrypted_file_header *header);

int ob_encrypted_file_header_set_dek_info(ob_encrypted_file_header *header, const ob_dek_info *info);
int ob_encrypted_file_header_is_valid(const ob_encrypted_file_header *header);

int ob_encrypted_file_header_get_kek_id(const ob_encrypted_file_header *header, ob_const_buffer *out);
int ob_encrypted_file_header_get_kek_name(const ob_encrypted_file_header *header, ob_const_buffer *out);
/* Fails (1) also when the stored length is not 16..76 bytes in steps of 8. */
int ob_encrypted_file_header_get_wrapped_dek(const ob_encrypted_file_header *header, ob_const_buffer *out);
int ob_encrypted_file_header_get_kek_checksum(const ob_encrypted_file_header *header, ob_const_buffer *out);
/* 0 with *out NULL when there is no record; 1 when the record is missing, out of bounds or
 * cannot be made into an extension; else 0 with a new extension the caller frees. */
int ob_encrypted_file_header_get_kek_extension(const ob_encrypted_file_header *header,
                                               ob_kek_extension **out);
int ob_encrypted_file_header_has_kek_extension(const ob_encrypted_file_header *header);
/* 1 when the wrapped-DEK length and the ARGO record (if any) lie within their limits. */
int ob_encrypted_file_header_lengths_are_valid(const ob_encrypted_file_header *header);
int ob_encrypted_file_header_has_integrity_hash(const ob_encrypted_file_header *header);
/*
 * 1 when the header carries the KEK's Argon2 record but not the integrity hash (variant 5).
 * The writer gives every file of such a KEK the hash, in every version, so such a header has
 * been rewritten to switch the integrity check off: it is refused, never read unchecked.
 */
int ob_encrypted_file_header_lacks_integrity_hash(const ob_encrypted_file_header *header);
/*
 * 1 when the length bytes begin with the header's opening line (the text, CR LF and byte 1A).
 * A file that begins with it is an encrypted file: when its header is cut short or not valid,
 * the file is damaged, never plain.
 */
int ob_encrypted_file_header_has_opening_line(const uint8_t *bytes, size_t length);
/*
 * 1 when the length bytes of a file begin with the header's opening line but are fewer than a
 * whole header: an encrypted file that was cut short, not a plain file.
 */
int ob_encrypted_file_header_is_cut_short(const uint8_t *bytes, size_t length);
/*
 * 1 when a valid header also holds together as the writer makes it: the wrapped-DEK length and
 * the ARGO record within their limits, a known mode code, the integrity hash wherever the
 * Argon2 record is, and a KEK id and name that are UTF-16 (a legacy id excepted, which is
 * rewritten). A valid header that fails this is that of a damaged file.
 */
int ob_encrypted_file_header_is_intact(const ob_encrypted_file_header *header);
int ob_encrypted_file_header_get_algorithm(const ob_encrypted_file_header *header);
int ob_encrypted_file_header_get_mode(const ob_encrypted_file_header *header);
uint32_t ob_encrypted_file_header_get_version(const ob_encrypted_file_header *header);
uint32_t ob_encrypted_file_header_get_variant(const ob_encrypted_file_header *header);

uint8_t *ob_encrypted_file_header_get_iv(ob_encrypted_file_header *header);
uint8_t *ob_encrypted_file_header_get_tail(ob_encrypted_file_header *header);
uint8_t *ob_encrypted_file_header_get_hash_area(ob_encrypted_file_header *header);

ob_encrypted_file_header *ob_encrypted_file_header_copy(const uint8_t *bytes, size_t length);
void ob_encrypted_file_header_convert_legacy_id(ob_encrypted_file_header *header);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Builds, checks and reads the 4096-byte header of an encrypted file, all directly on the header's
 * byte array with little-endian loads and stores. A new header gets the fixed opening fields and
 * random bytes from create; set_dek_info then writes the key information and an optional ARGO
 * record behind an XKSA block. copy accepts stored bytes only when is_valid passes. is_intact adds
 * stricter checks on top of lengths_are_valid. The getters return pointers into the header's own
 * bytes, so those views stay usable only while the header lives.
 */
#include "ob_encrypted_file_header.h"

#include <stdlib.h>
#include <string.h>

#include "ob_endian.h"
#include "ob_logger.h"
#include "ob_providers.h"

OB_LOG_CATEGORY("EncryptedFileHeader")

static const char header_text[32] = { 'v', 'e', 'x', 'm', 'o', 'r', '(', 'R', ')', ' ', 'O',
                                       'm', 'b', 'r', 'e', 'l', 'u', 'n', 'e', ' ', 'e', 'n',
                                       'c', 'r', 'y', 'p', 't', 'e', 'd', ' ', 'f', 'i' };
/* The opening line is the 32 text bytes, these 4 bytes and the byte at the end mark; create writes
   all three and has_opening_line compares all three. */
static const uint8_t header_text_end[4] = { 0x6C, 0x65, 0x0D, 0x0A };

ob_encrypted_file_header *ob_encrypted_file_header_create(uint32_t variant)
{
    /* calloc leaves every field not stored below at zero: tail offset and padding, the ARGO offset
       (so no extension) and the DEK info flag until set_dek_info runs. */
    ob_encrypted_file_header *header = calloc(1, sizeof *header);
    if (header == NULL)
        return NULL;
    uint8_t *b = header->bytes;
    memcpy(b + OB_HEADER_OFFSET_MAGIC, header_text, sizeof header_text);
    memcpy(b + OB_HEADER_OFFSET_MAGIC_END, header_text_end, sizeof header_text_end);
    b[OB_HEADER_OFFSET_EOF_MARK] = 0x1A;
    ob_store_le32(b + OB_HEADER_OFFSET_FIELD_16, 16);
    ob_store_le32(b + OB_HEADER_OFFSET_FIELD_32, 32);
    ob_store_le32(b + OB_HEADER_OFFSET_VERSION, OB_HEADER_VERSION_700);
    ob_store_le32(b + OB_HEADER_OFFSET_VARIANT, variant);
    ob_store_le32(b + OB_HEADER_OFFSET_IV_SIZE, 16);
    ob_store_le32(b + OB_HEADER_OFFSET_RANDOM_SIZE, 32);
    ob_store_le32(b + OB_HEADER_OFFSET_DEK_AREA_SIZE, 688);
    ob_store_le16(b + OB_HEADER_OFFSET_DEK_INFO_SET, 0);
    ob_store_le32(b + OB_HEADER_OFFSET_TAIL, 64);
    /* tail offset and tail padding stay zero */
    if (ob_random_generator_generate_bytes(b + OB_HEADER_OFFSET_IV, 32) != 0) {
        /* The 32 random bytes start at the IV field; on failure the half-built header is freed and
           NULL returned. */
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "could not generate an initialization vector");
        free(header);
        return NULL;
    }
    return header;
}

void ob_encrypted_file_header_destroy(ob_encrypted_file_header *header)
{
    free(header);
}

int ob_encrypted_file_header_set_dek_info(ob_encrypted_file_header *header, const ob_dek_info *info)
{
    /* Every check up to the switch's default returns 1 before any byte is written, so a rejected
       info leaves the header exactly as it was. */
    if (header == NULL || info == NULL || info->wrapped_dek == NULL || info->wrapped_dek_length == 0
        || info->kek_id == NULL || info->kek_id_length == 0 || info->kek_name == NULL
        || info->kek_name_length == 0 || info->kek_checksum == NULL || info->kek_checksum_length == 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid DEK info");
        return 1;
    }
    /* The +2 keeps room for one zero UTF-16 unit, so after the zeroing below the id always ends
       inside its field, as is_valid and text_length require. */
    if (info->kek_id_length + 2 > OB_HEADER_KEK_ID_FIELD_SIZE) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "KEK ID too long (%zu)", info->kek_id_length);
        return 1;
    }
    if (info->kek_name_length + 2 > OB_HEADER_KEK_NAME_FIELD_SIZE) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "KEK name too long (%zu)", info->kek_name_length);
        return 1;
    }
    /* A shorter checksum leaves the rest of its field zero; get_kek_checksum still returns the
       whole field. */
    if (info->kek_checksum_length > OB_HEADER_KEK_CHECKSUM_SIZE) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "checksum too long (%zu)", info->kek_checksum_length);
        return 1;
    }
    if (info->wrapped_dek_length > OB_HEADER_WRAPPED_DEK_MAX) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "DEK too long (%zu)", info->wrapped_dek_length);
        return 1;
    }
    uint32_t algorithm;
    switch (info->cipher) {
    case OB_HEADER_CIPHER_AES:
        /* Only AES uses the mode to choose between two algorithm ids; the other ciphers have one
           id each. */
        algorithm = info->mode == OB_MODE_CBC ? OB_HEADER_ALGORITHM_AES_CBC : OB_HEADER_ALGORITHM_AES_XTS;
        break;
    case OB_HEADER_CIPHER_DES_EDE:
        algorithm = OB_HEADER_ALGORITHM_DES_EDE;
        break;
    case OB_HEADER_CIPHER_IDEA:
        algorithm = OB_HEADER_ALGORITHM_IDEA;
        break;
    default:
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid cipher in DEK info (%d)", info->cipher);
        return 1;
    }
    /* The mode is checked for every cipher, so AES with a mode other than CBC gets the XTS id
       above but is still rejected here. */
    if (info->mode != OB_MODE_CBC && info->mode != OB_MODE_XTS) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid mode in DEK info (%d)", info->mode);
        return 1;
    }
    const ob_kek_extension *ext = info->extension;
    if (ext != NULL) {
        if (ext->type != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "invalid KEK extension (%d)", (int)ext->type);
            return 1;
        }
        if (ext->salt_length > OB_HEADER_ARGO_SALT_MAX) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Argon2 salt too long (%zu)", ext->salt_length);
            return 1;
        }
    }

    uint8_t *b = header->bytes;
    /* Clearing this whole range first removes leftovers of a longer earlier id, name, checksum or
       wrapped DEK, so each copied value is followed by zeros. */
    memset(b + OB_HEADER_OFFSET_KEK_ID, 0, OB_HEADER_OFFSET_XKSA - OB_HEADER_OFFSET_KEK_ID);
    memcpy(b + OB_HEADER_OFFSET_KEK_ID, info->kek_id, info->kek_id_length);
    memcpy(b + OB_HEADER_OFFSET_KEK_NAME, info->kek_name, info->kek_name_length);
    memcpy(b + OB_HEADER_OFFSET_KEK_CHECKSUM, info->kek_checksum, info->kek_checksum_length);
    memcpy(b + OB_HEADER_OFFSET_WRAPPED_DEK, info->wrapped_dek, info->wrapped_dek_length);
    ob_store_le32(b + OB_HEADER_OFFSET_ALGORITHM, algorithm);
    ob_store_le32(b + OB_HEADER_OFFSET_DEK_INFO_MAGIC, OB_HEADER_DEK_INFO_MAGIC);
    ob_store_le32(b + OB_HEADER_OFFSET_DEK_INFO_ONE, 1);
    /* The DEK length is in bytes and stored in bits: a 32-byte DEK stores 256. */
    ob_store_le32(b + OB_HEADER_OFFSET_DEK_BITS, (uint32_t)(info->dek_length * 8));
    ob_store_le32(b + OB_HEADER_OFFSET_BLOCK_BITS, 128);
    ob_store_le32(b + OB_HEADER_OFFSET_BLOCK_BITS + 4, 0);
    /* wrapped_dek_length subtracts the same 24: a 40-byte wrapped DEK stores 64 here. */
    ob_store_le32(b + OB_HEADER_OFFSET_DEK_INFO_LENGTH, (uint32_t)(info->wrapped_dek_length + 24));
    if (ext != NULL) {
        uint8_t *r = b + OB_HEADER_OFFSET_ARGO;
        /* The record length counts the fixed part plus the salt, and the XKSA length adds 8 more,
           so a 16-byte salt gives 8 + FIXED + 16. */
        uint16_t record_length = (uint16_t)(OB_HEADER_ARGO_FIXED_SIZE + ext->salt_length);
        memcpy(r, "ARGO", 4);
        ob_store_le16(r + 4, record_length);
        ob_store_le16(r + 6, ext->key_length);
        r[8] = ext->argon2_type;
        r[9] = ext->version;
        ob_store_le32(r + 10, ext->memory_kib);
        ob_store_le16(r + 14, ext->iterations);
        ob_store_le16(r + 16, ext->parallelism);
        ob_store_le16(r + 18, (uint16_t)ext->salt_length);
        if (ext->salt_length > 0)
            memcpy(r + 20, ext->salt, ext->salt_length);
        memcpy(b + OB_HEADER_OFFSET_XKSA, "XKSA", 4);
        ob_store_le32(b + OB_HEADER_OFFSET_XKSA + 4, 8u + record_length);
        /* has_kek_extension and get_kek_extension find the record only through this offset;
           without an extension it is not written here. */
        ob_store_le16(b + OB_HEADER_OFFSET_ARGO_OFFSET, OB_HEADER_OFFSET_ARGO);
    }
    /* 3 and 6 are the values get_mode maps back to CBC and XTS. */
    ob_store_le32(b + OB_HEADER_OFFSET_MODE, info->mode == OB_MODE_CBC ? 3 : 6);
    /* The flag is stored last, once every other DEK field has been written. */
    ob_store_le16(b + OB_HEADER_OFFSET_DEK_INFO_SET, 1);
    return 0;
}

int ob_encrypted_file_header_get_algorithm(const ob_encrypted_file_header *header)
{
    if (header == NULL)
        return OB_HEADER_CIPHER_NONE;
    uint32_t id = ob_load_le32(header->bytes + OB_HEADER_OFFSET_ALGORITHM);
    /* The block size must fit the cipher: 128 for AES and IDEA, 64 for DES_EDE; any mismatch
       yields NONE, which makes is_valid reject the header. */
    uint32_t block = ob_load_le32(header->bytes + OB_HEADER_OFFSET_BLOCK_BITS);
    switch (id) {
    case OB_HEADER_ALGORITHM_AES_CBC:
    case OB_HEADER_ALGORITHM_AES_XTS:
        return block == 128 ? OB_HEADER_CIPHER_AES : OB_HEADER_CIPHER_NONE;
    case OB_HEADER_ALGORITHM_DES_EDE:
        return block == 64 ? OB_HEADER_CIPHER_DES_EDE : OB_HEADER_CIPHER_NONE;
    case OB_HEADER_ALGORITHM_IDEA:
        return block == 128 ? OB_HEADER_CIPHER_IDEA : OB_HEADER_CIPHER_NONE;
    default:
        return OB_HEADER_CIPHER_NONE;
    }
}

uint32_t ob_encrypted_file_header_get_version(const ob_encrypted_file_header *header)
{
    return header == NULL ? 0 : ob_load_le32(header->bytes + OB_HEADER_OFFSET_VERSION);
}

uint32_t ob_encrypted_file_header_get_variant(const ob_encrypted_file_header *header)
{
    return header == NULL ? 0 : ob_load_le32(header->bytes + OB_HEADER_OFFSET_VARIANT);
}

int ob_encrypted_file_header_has_integrity_hash(const ob_encrypted_file_header *header)
{
    return header != NULL && ob_encrypted_file_header_get_version(header) == OB_HEADER_VERSION_700
           && ob_encrypted_file_header_get_variant(header) == OB_HEADER_VARIANT_HASHED;
}

int ob_encrypted_file_header_lacks_integrity_hash(const ob_encrypted_file_header *header)
{
    /* A header with a well-formed ARGO record but a variant other than the hashed one counts as
       lacking the hash, and is_intact rejects it. */
    return ob_encrypted_file_header_has_kek_extension(header)
           && ob_encrypted_file_header_get_variant(header) != OB_HEADER_VARIANT_HASHED;
}

int ob_encrypted_file_header_has_opening_line(const uint8_t *bytes, size_t length)
{
    /* Only the bytes up to the end mark are needed, so a read shorter than the full header can
       still be recognised. */
    if (bytes == NULL || length < OB_HEADER_OFFSET_EOF_MARK + 1)
        return 0;
    return memcmp(bytes + OB_HEADER_OFFSET_MAGIC, header_text, sizeof header_text) == 0
           && memcmp(bytes + OB_HEADER_OFFSET_MAGIC_END, header_text_end, sizeof header_text_end) == 0
           && bytes[OB_HEADER_OFFSET_EOF_MARK] == 0x1A;
}

int ob_encrypted_file_header_is_cut_short(const uint8_t *bytes, size_t length)
{
    /* True for a prefix that carries the opening line but is shorter than a full header. */
    return length < OB_HEADER_SIZE && ob_encrypted_file_header_has_opening_line(bytes, length);
}

int ob_encrypted_file_header_is_valid(const ob_encrypted_file_header *header)
{
    if (header == NULL)
        return 0;
    const uint8_t *b = header->bytes;
    uint32_t version = ob_load_le32(b + OB_HEADER_OFFSET_VERSION);
    uint32_t variant = ob_load_le32(b + OB_HEADER_OFFSET_VARIANT);
    /* These fixed fields must hold the values create writes; any mismatch rejects the header. */
    if (ob_load_le32(b + OB_HEADER_OFFSET_FIELD_16) != 16 || ob_load_le32(b + OB_HEADER_OFFSET_FIELD_32) != 32)
        return 0;
    if (version != OB_HEADER_VERSION_600 && version != OB_HEADER_VERSION_700)
        return 0;
    if (variant != OB_HEADER_VARIANT_LEGACY && variant != OB_HEADER_VARIANT_PLAIN
        && variant != OB_HEADER_VARIANT_HASHED)
        return 0;
    if (ob_load_le32(b + OB_HEADER_OFFSET_RANDOM_SIZE) != 32 || ob_load_le32(b + OB_HEADER_OFFSET_DEK_AREA_SIZE) != 688)
        return 0;
    if (ob_load_le16(b + OB_HEADER_OFFSET_ARGO_OFFSET - 2) != 0) /* last unit of the id field */
        return 0;
    /* The last unit of the name field must also be zero, the terminator set_dek_info always
       leaves. */
    if (ob_load_le16(b + OB_HEADER_OFFSET_KEK_NAME + OB_HEADER_KEK_NAME_FIELD_SIZE - 2) != 0)
        return 0;
    if (ob_load_le32(b + OB_HEADER_OFFSET_DEK_INFO_MAGIC) != OB_HEADER_DEK_INFO_MAGIC)
        return 0;
    if (ob_encrypted_file_header_get_algorithm(header) == OB_HEADER_CIPHER_NONE)
        return 0;
    if (ob_load_le32(b + OB_HEADER_OFFSET_TAIL) != 64)
        return 0;
    /* The padding must be below one sector: 511 passes, 512 fails. */
    if (ob_load_le32(b + OB_HEADER_OFFSET_TAIL_PADDING) >= OB_SECTOR_SIZE)
        return 0;
    /* Only version 700 with the hashed variant needs the marker, which hash initialisation writes
       when computing. */
    if (ob_encrypted_file_header_has_integrity_hash(header)
        && memcmp(b + OB_HEADER_OFFSET_HASH_AREA, "HASH", 4) != 0)
        return 0;
    return 1;
}

/* Length in bytes of a UTF-16LE text ended by the first zero unit within [0, field_units). */
static size_t text_length(const uint8_t *text, size_t field_units)
{
    /* With no zero unit inside the field the result is 0, so an unterminated text reads as empty. */
    for (size_t unit = 0; unit < field_units; unit++)
        if (ob_load_le16(text + 2 * unit) == 0)
            return 2 * unit;
    return 0;
}

int ob_encrypted_file_header_get_kek_id(const ob_encrypted_file_header *header, ob_const_buffer *out)
{
    if (header == NULL || out == NULL)
        return 1;
    out->data = header->bytes + OB_HEADER_OFFSET_KEK_ID;
    /* units at 212..468 */
    out->size = text_length(out->data, OB_HEADER_KEK_ID_FIELD_SIZE / 2);
    return 0;
}

int ob_encrypted_file_header_get_kek_name(const ob_encrypted_file_header *header, ob_const_buffer *out)
{
    if (header == NULL || out == NULL)
        return 1;
    out->data = header->bytes + OB_HEADER_OFFSET_KEK_NAME;
    /* units at 584..838 */
    out->size = text_length(out->data, OB_HEADER_KEK_NAME_FIELD_SIZE / 2);
    return 0;
}

/* The stored wrapped-DEK length, or 0 when it is outside 16..76 or not a multiple of 8. */
static size_t wrapped_dek_length(const ob_encrypted_file_header *header)
{
    /* Example: 40 gives 16; 44 gives 20, which is not a multiple of 8, so 0; below 40 is always 0. */
    uint32_t info_length = ob_load_le32(header->bytes + OB_HEADER_OFFSET_DEK_INFO_LENGTH);
    if (info_length < 24 + 16 || info_length > 24 + OB_HEADER_WRAPPED_DEK_MAX)
        return 0;
    size_t length = info_length - 24;
    return length % 8 == 0 ? length : 0;
}

int ob_encrypted_file_header_get_wrapped_dek(const ob_encrypted_file_header *header, ob_const_buffer *out)
{
    if (header == NULL || out == NULL)
        return 1;
    size_t length = wrapped_dek_length(header);
    if (length == 0)
        return 1;
    out->data = header->bytes + OB_HEADER_OFFSET_WRAPPED_DEK;
    out->size = length;
    return 0;
}

int ob_encrypted_file_header_get_kek_checksum(const ob_encrypted_file_header *header, ob_const_buffer *out)
{
    if (header == NULL || out == NULL)
        return 1;
    out->data = header->bytes + OB_HEADER_OFFSET_KEK_CHECKSUM;
    out->size = OB_HEADER_KEK_CHECKSUM_SIZE;
    return 0;
}

/* The ARGO record when its offset, fixed part and salt lie wholly inside the header, else NULL. */
static const uint8_t *argo_record(const ob_encrypted_file_header *header)
{
    /* An offset before XKSA, or one whose fixed part would pass the header end, is refused before
       any record byte is read. */
    size_t offset = ob_load_le16(header->bytes + OB_HEADER_OFFSET_ARGO_OFFSET);
    if (offset < OB_HEADER_OFFSET_XKSA || offset + OB_HEADER_ARGO_FIXED_SIZE > OB_HEADER_SIZE)
        return NULL;
    const uint8_t *record = header->bytes + offset;
    if (memcmp(record, "ARGO", 4) != 0)
        return NULL;
    size_t salt_length = ob_load_le16(record + 18);
    /* The salt must stay under the maximum and also end inside the header. */
    if (salt_length > OB_HEADER_ARGO_SALT_MAX
        || offset + OB_HEADER_ARGO_FIXED_SIZE + salt_length > OB_HEADER_SIZE)
        return NULL;
    return record;
}

int ob_encrypted_file_header_has_kek_extension(const ob_encrypted_file_header *header)
{
    /* Zero means no extension; a non-zero offset to a malformed record also gives 0 here, while
       get_kek_extension reports that case as a failure. */
    if (header == NULL || ob_load_le16(header->bytes + OB_HEADER_OFFSET_ARGO_OFFSET) == 0)
        return 0;
    return argo_record(header) != NULL;
}

int ob_encrypted_file_header_get_kek_extension(const ob_encrypted_file_header *header,
                                               ob_kek_extension **out)
{
    if (header == NULL || out == NULL)
        return 1;
    *out = NULL;
    /* No extension returns 0 with *out NULL; a malformed record or a failed creation returns 1. */
    if (ob_load_le16(header->bytes + OB_HEADER_OFFSET_ARGO_OFFSET) == 0)
        return 0;
    const uint8_t *r = argo_record(header);
    if (r == NULL)
        return 1;
    /* The field positions match those set_dek_info writes: key length at 6, type and version at 8
       and 9, memory at 10, iterations at 14, parallelism at 16, salt length at 18, salt from 20. */
    ob_const_buffer salt = { r + 20, ob_load_le16(r + 18) };
    ob_kek_extension *ext = ob_argon2_extension_create(ob_load_le16(r + 6), r[8], r[9], ob_load_le32(r + 10),
                                                       ob_load_le16(r + 14), ob_load_le16(r + 16), salt);
    if (ext == NULL)
        return 1;
    *out = ext;
    return 0;
}

int ob_encrypted_file_header_lengths_are_valid(const ob_encrypted_file_header *header)
{
    if (header == NULL || wrapped_dek_length(header) == 0)
        return 0;
    if (ob_load_le16(header->bytes + OB_HEADER_OFFSET_ARGO_OFFSET) == 0)
        return 1;
    return argo_record(header) != NULL;
}

/* 1 when the header's id is in the legacy form that convert_legacy_id rewrites. */
static int has_legacy_id(const ob_encrypted_file_header *header)
{
    const uint8_t *id = header->bytes + OB_HEADER_OFFSET_KEK_ID;
    /* Only version 600 with the legacy variant counts, and only when the id's first two units are
       '0' and 'x'. */
    return ob_encrypted_file_header_get_version(header) == OB_HEADER_VERSION_600
           && ob_encrypted_file_header_get_variant(header) == OB_HEADER_VARIANT_LEGACY
           && ob_load_le16(id) == '0' && ob_load_le16(id + 2) == 'x';
}

/* 1 when the UTF-16LE text of length bytes pairs every surrogate. */
static int is_utf16(const uint8_t *text, size_t length)
{
    /* A trailing odd byte is ignored, since each step needs two bytes. */
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint16_t unit = ob_load_le16(text + i);
        /* A low surrogate reached here has no high surrogate before it. */
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return 0;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            /* A high surrogate in the last unit has no partner: with length 4 and i = 2, 5 >= 4
               rejects it. */
            if (i + 3 >= length)
                return 0;
            uint16_t next = ob_load_le16(text + i + 2);
            if (next < 0xDC00 || next > 0xDFFF)
                return 0;
            /* Steps over the paired low surrogate; the loop adds the other 2. */
            i += 2;
        }
    }
    return 1;
}

int ob_encrypted_file_header_is_intact(const ob_encrypted_file_header *header)
{
    if (header == NULL || !ob_encrypted_file_header_lengths_are_valid(header))
        return 0;
    /* The mode must map to CBC or XTS, and an extension without the hashed variant fails. */
    if (ob_encrypted_file_header_get_mode(header) == 0 || ob_encrypted_file_header_lacks_integrity_hash(header))
        return 0;
    ob_const_buffer id, name;
    ob_encrypted_file_header_get_kek_id(header, &id);
    ob_encrypted_file_header_get_kek_name(header, &name);
    /* A legacy id is exempt, since it holds the hex dump that convert_legacy_id rewrites rather
       than text. */
    if (!has_legacy_id(header) && !is_utf16(id.data, id.size))
        return 0;
    return is_utf16(name.data, name.size);
}

int ob_encrypted_file_header_get_mode(const ob_encrypted_file_header *header)
{
    if (header == NULL)
        return 0;
    switch (ob_load_le32(header->bytes + OB_HEADER_OFFSET_MODE)) {
    case 3:
        return OB_MODE_CBC;
    case 6:
        return OB_MODE_XTS;
    default:
        return 0;
    }
}

uint8_t *ob_encrypted_file_header_get_iv(ob_encrypted_file_header *header)
{
    return header == NULL ? NULL : header->bytes + OB_HEADER_OFFSET_IV;
}

uint8_t *ob_encrypted_file_header_get_tail(ob_encrypted_file_header *header)
{
    return header == NULL ? NULL : header->bytes + OB_HEADER_OFFSET_TAIL;
}

uint8_t *ob_encrypted_file_header_get_hash_area(ob_encrypted_file_header *header)
{
    return header == NULL ? NULL : header->bytes + OB_HEADER_OFFSET_HASH_AREA;
}

ob_encrypted_file_header *ob_encrypted_file_header_copy(const uint8_t *bytes, size_t length)
{
    if (bytes == NULL || length < OB_HEADER_SIZE)
        return NULL;
    /* malloc is enough because memcpy overwrites every byte; only the first OB_HEADER_SIZE bytes
       are taken and any extra input is ignored. */
    ob_encrypted_file_header *header = malloc(sizeof *header);
    if (header == NULL)
        return NULL;
    memcpy(header->bytes, bytes, OB_HEADER_SIZE);
    /* An invalid header is freed and NULL returned, the same result as a failed allocation. */
    if (!ob_encrypted_file_header_is_valid(header)) {
        free(header);
        return NULL;
    }
    return header;
}

void ob_encrypted_file_header_convert_legacy_id(ob_encrypted_file_header *header)
{
    if (header == NULL || !has_legacy_id(header))
        return;
    uint8_t *id = header->bytes + OB_HEADER_OFFSET_KEK_ID;
    /* Low bytes of units 2..33 are the hexadecimal dump of a GUID; the first three groups are
     * stored byte-swapped relative to the braced text form. */
    static const int8_t order[38] = { -'{', 8,  9,  6,  7,  4,  5,  2,  3,  -'-', 12, 13, 10,
                                      11,   -'-', 16, 17, 14, 15, -'-', 18, 19, 20, 21, -'-', 22,
                                      23,   24, 25, 26, 27, 28, 29, 30, 31, 32, 33, -'}' };
    /* The digits are copied out first because the rewrite stores to the same units it reads from;
       writing in place would overwrite digits still needed. */
    uint8_t digits[34];
    for (int unit = 0; unit < 34; unit++)
        digits[unit] = id[2 * unit];
    for (int i = 0; i < 38; i++) {
        /* Negative entries stand for literal characters; the others index into digits. */
        uint8_t c = order[i] < 0 ? (uint8_t)-order[i] : digits[order[i]];
        ob_store_le16(id + 2 * i, c);
    }
    /* Unit 38 ends the 38-unit text with a terminator. */
    ob_store_le16(id + 76, 0);
}

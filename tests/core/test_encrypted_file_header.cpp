// The 4096-byte header image: creation, DEK info, validity, accessors, the legacy id form and
// the length limits a reader enforces on hostile headers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "container_fixture.h"
#include "ob_providers.h"

using namespace ob_test;

namespace {

// Lets unique_ptr free a header through ob_encrypted_file_header_destroy, so a header made before
// a failing ASSERT is still freed when the test returns early.
struct HeaderDeleter {
    void operator()(ob_encrypted_file_header *h) const { ob_encrypted_file_header_destroy(h); }
};
using HeaderPtr = std::unique_ptr<ob_encrypted_file_header, HeaderDeleter>;

// The 37 bytes that create writes at offset 0; the create test compares them, and its zero-byte
// loop treats offsets 0 to 36 as fixed.
const uint8_t kMagic[37] = { 'v', 'e', 'x', 'm', 'o', 'r', '(', 'R', ')', ' ', 'O', 'm', 'b',
                             'r', 'e', 'l', 'u', 'n', 'e', ' ', 'e', 'n', 'c', 'r', 'y', 'p',
                             't', 'e', 'd', ' ', 'f', 'i', 'l', 'e', '\r', '\n', 0x1A };

// SetUp builds one set of sample DEK fields, and info() hands out pointers into them. An
// ob_dek_info from info() is therefore usable only while the fixture lives, and its extension only
// until TearDown frees it.
class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registered for every test because the random-failure test swaps in a failing generator.
        ob_register_botan_providers();
        // Cleared so that the log checks see only the messages of this test.
        LogCapture::instance().clear();
        id_ = utf16("{8BE25077-C3DB-F516-D09A-FD96F13F2921}");
        name_ = utf16("Derived_local@2024-05-06T07:08:09Z");
        // 72 bytes, which fill offsets 500 to 572; it is also the largest wrapped DEK the
        // hostile-length test lets a reader return.
        wrapped_ = pattern_bytes(72, 7);
        // 8 bytes, the most the setter takes: 9 is refused with "checksum too long (9)".
        checksum_ = pattern_bytes(8, 8);
        // 16 bytes, so the ARGO record is 20 fixed bytes plus 16 = 36, the length
        // DekInfoIsWrittenAtItsOffsets reads at 860.
        salt_ = pattern_bytes(16, 9);
        // Key length 32, the Argon2id type (stored as 2 at 864), version 19, 262144 KiB, 5
        // iterations and 1 lane: the exact values the DEK-info test reads back from 862 to 874.
        extension_ = ob_argon2_extension_create(32, OB_ARGON2ID, 19, 262144, 5, 1,
                                                ob_const_buffer{ salt_.data(), salt_.size() });
        ASSERT_NE(extension_, nullptr);
    }

    // Freed here because the ob_dek_info built by info() points at it while a test runs.
    void TearDown() override { ob_kek_extension_free(extension_); }

    ob_dek_info info(bool with_extension = true) const
    {
        // Zero-initialized, so every field not set below is 0 or null.
        ob_dek_info i = {};
        i.wrapped_dek = wrapped_.data();
        i.wrapped_dek_length = wrapped_.size();
        // A DEK length of 64; the image does not hold it in any field checked here.
        i.dek_length = 64;
        i.kek_id = id_.data();
        i.kek_id_length = id_.size();
        i.kek_name = name_.data();
        i.kek_name_length = name_.size();
        i.kek_checksum = checksum_.data();
        i.kek_checksum_length = checksum_.size();
        i.cipher = 1;
        i.mode = 2;
        // Without an extension the header gets no ARGO record: 470 stays 0 and 848 stays zero, as
        // the variant-2 checks show.
        i.extension = with_extension ? extension_ : nullptr;
        return i;
    }

    // A complete header of the given variant, with "HASH" when it has an integrity area.
    HeaderPtr complete(uint32_t variant = 5, bool with_extension = true)
    {
        // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions
        // returning void.
        HeaderPtr h(ob_encrypted_file_header_create(variant));
        EXPECT_NE(h, nullptr);
        ob_dek_info i = info(with_extension);
        EXPECT_EQ(ob_encrypted_file_header_set_dek_info(h.get(), &i), 0);
        // Only variant 5 has the integrity area; a version-700 variant-5 header without the marker
        // at 3492 fails is_valid ("700/5 without HASH").
        if (variant == 5)
            memcpy(h->bytes + 3492, "HASH", 4);
        return h;
    }

    // id_ and name_ are UTF-16 text from utf16(), so their sizes are byte counts of 16-bit units.
    Bytes id_, name_, wrapped_, checksum_, salt_;
    ob_kek_extension *extension_ = nullptr;
};

TEST_F(HeaderTest, CreateWritesTheFixedFieldsAndRandomBytesOnly)
{
    HeaderPtr a(ob_encrypted_file_header_create(5));
    HeaderPtr b(ob_encrypted_file_header_create(2));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The image is copied so that le32 can read little-endian words at byte offsets.
    Bytes image(a->bytes, a->bytes + 4096);
    EXPECT_EQ(memcmp(image.data(), kMagic, sizeof kMagic), 0);
    EXPECT_EQ(le32(image, 128), 16u);
    EXPECT_EQ(le32(image, 132), 32u);
    EXPECT_EQ(le32(image, 136), 700u);
    // Offset 140 holds the variant: 5 here, and 2 in b at 89.
    EXPECT_EQ(le32(image, 140), 5u);
    EXPECT_EQ(b->bytes[140], 2);
    EXPECT_EQ(le32(image, 148), 16u);
    EXPECT_EQ(le32(image, 160), 32u);
    EXPECT_EQ(le32(image, 164), 688u);
    // Offset 3560 holds the tail record length; the validity test refuses 65.
    EXPECT_EQ(le32(image, 3560), 64u);
    // The 32 bytes at 168 are the random IV, so two headers differ there; this assumes the two
    // draws differ.
    EXPECT_NE(memcmp(a->bytes + 168, b->bytes + 168, 32), 0);
    // Every other byte is zero.
    for (size_t i = 0; i < 4096; i++) {
        // Fixed ranges: the magic, the four words at 128 to 143, the word at 148, the sizes at 160
        // and 164 with the IV at 168 to 199, and the tail length at 3560. The mode code at 144 is
        // still zero before DEK info is set.
        bool fixed = i < 37 || (i >= 128 && i < 144) || (i >= 148 && i < 152) || (i >= 160 && i < 200)
                     || (i >= 3560 && i < 3564);
        if (!fixed) {
            ASSERT_EQ(image[i], 0) << "offset " << i;
        }
    }
    // Without DEK info the header is not a usable one.
    EXPECT_EQ(ob_encrypted_file_header_is_valid(a.get()), 0);
}

// Any nonzero return reports a failed draw; 7 checks that create does not look for one particular
// code.
int failing_random(uint8_t *, size_t)
{
    return 7;
}

TEST_F(HeaderTest, CreateFailsWhenTheRandomGeneratorFails)
{
    // Static, so the provider table outlives every use of it while it is installed.
    static const ob_random_generator_provider failing = { failing_random };
    ob_random_generator_set_provider(&failing);
    ob_encrypted_file_header *h = ob_encrypted_file_header_create(5);
    // The real providers go back in right after the call, before any check, so no later test draws
    // from the failing generator.
    ob_register_botan_providers();
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileHeader", OB_LOG_ERROR,
                                                "could not generate an initialization vector"));
}

TEST_F(HeaderTest, DekInfoIsWrittenAtItsOffsets)
{
    HeaderPtr h = complete(5);
    Bytes image(h->bytes, h->bytes + 4096);
    // Layout checked below: the id at 212, the wrapped DEK at 500 to 571, the checksum at 576 to
    // 583 and the name at 584.
    EXPECT_EQ(Bytes(image.begin() + 212, image.begin() + 212 + id_.size()), id_);
    EXPECT_EQ(Bytes(image.begin() + 584, image.begin() + 584 + name_.size()), name_);
    EXPECT_EQ(Bytes(image.begin() + 576, image.begin() + 584), checksum_);
    EXPECT_EQ(Bytes(image.begin() + 500, image.begin() + 572), wrapped_);
    // The 16-bit offset of the ARGO record; it is 0 when there is no extension (189).
    EXPECT_EQ(le16(image.data() + 470), 856);
    // The DEK-info length is 24 fixed bytes plus the wrapped DEK: 24 + 72 = 96. The hostile-length
    // cases write 24 + n the same way.
    EXPECT_EQ(le32(image, 472), 96u);
    EXPECT_EQ(le32(image, 476), 0x77FF22CDu);
    EXPECT_EQ(le32(image, 480), 1u);
    // The algorithm id for cipher 1 with mode 2; the mode code 6 at 144 comes from the same choice
    // (see the cipher/mode table test).
    EXPECT_EQ(le32(image, 484), 0x2000Cu);
    EXPECT_EQ(le32(image, 488), 512u);
    EXPECT_EQ(le32(image, 492), 128u);
    EXPECT_EQ(le32(image, 144), 6u);
    EXPECT_EQ(le16(image.data() + 208), 1);
    // The extension area header: its length of 44 is 8 bytes of area header plus the 36-byte ARGO
    // record at 856.
    EXPECT_EQ(memcmp(image.data() + 848, "XKSA", 4), 0);
    EXPECT_EQ(le32(image, 852), 44u);
    // ARGO record
    EXPECT_EQ(memcmp(image.data() + 856, "ARGO", 4), 0);
    // 36 = 20 fixed bytes (marker, length, key length, type, version, memory, passes, lanes, salt
    // length) + 16 salt bytes.
    EXPECT_EQ(le16(image.data() + 860), 36);
    EXPECT_EQ(le16(image.data() + 862), 32);
    EXPECT_EQ(image[864], 2);
    EXPECT_EQ(image[865], 19);
    EXPECT_EQ(le32(image, 866), 262144u);
    EXPECT_EQ(le16(image.data() + 870), 5);
    EXPECT_EQ(le16(image.data() + 872), 1);
    EXPECT_EQ(le16(image.data() + 874), 16);
    EXPECT_EQ(Bytes(image.begin() + 876, image.begin() + 892), salt_);
    EXPECT_EQ(ob_encrypted_file_header_is_valid(h.get()), 1);
    EXPECT_EQ(ob_encrypted_file_header_lengths_are_valid(h.get()), 1);

    // The accessors give the same values back.
    ob_const_buffer out;
    ASSERT_EQ(ob_encrypted_file_header_get_kek_id(h.get(), &out), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.size), id_);
    ASSERT_EQ(ob_encrypted_file_header_get_kek_name(h.get(), &out), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.size), name_);
    ASSERT_EQ(ob_encrypted_file_header_get_wrapped_dek(h.get(), &out), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.size), wrapped_);
    ASSERT_EQ(ob_encrypted_file_header_get_kek_checksum(h.get(), &out), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.size), checksum_);
    // A null output buffer, like a null header at 167, gives 1 and touches nothing.
    EXPECT_EQ(ob_encrypted_file_header_get_kek_id(h.get(), nullptr), 1);
    EXPECT_EQ(ob_encrypted_file_header_get_wrapped_dek(nullptr, &out), 1);
    ob_kek_extension *ext = nullptr;
    ASSERT_EQ(ob_encrypted_file_header_get_kek_extension(h.get(), &ext), 0);
    ASSERT_NE(ext, nullptr);
    // Type 0 is the Argon2 extension; the bad-DEK-info test sets type 1 to get one the setter
    // refuses.
    EXPECT_EQ(ext->type, 0u);
    EXPECT_EQ(ext->key_length, 32);
    EXPECT_EQ(ext->argon2_type, 2);
    EXPECT_EQ(ext->version, 19);
    EXPECT_EQ(ext->memory_kib, 262144u);
    EXPECT_EQ(ext->iterations, 5);
    EXPECT_EQ(ext->parallelism, 1);
    EXPECT_EQ(Bytes(ext->salt, ext->salt + ext->salt_length), salt_);
    ob_kek_extension_free(ext);
    EXPECT_EQ(ob_encrypted_file_header_has_kek_extension(h.get()), 1);
    EXPECT_EQ(ob_encrypted_file_header_has_integrity_hash(h.get()), 1);
    EXPECT_EQ(ob_encrypted_file_header_get_algorithm(h.get()), 1);
    EXPECT_EQ(ob_encrypted_file_header_get_mode(h.get()), 2);
    // Pointer equality shows that the IV, tail and hash accessors return views into the image
    // itself.
    EXPECT_EQ(ob_encrypted_file_header_get_iv(h.get()), h->bytes + 168);
    EXPECT_EQ(ob_encrypted_file_header_get_tail(h.get()), h->bytes + 3560);
    EXPECT_EQ(ob_encrypted_file_header_get_hash_area(h.get()), h->bytes + 3492);

    // A variant-2 header without an extension: get_kek_extension then succeeds with null, while a
    // present but unreadable record gives 1 (see the hostile-length test).
    HeaderPtr plain = complete(2, false);
    EXPECT_EQ(le16(plain->bytes + 470), 0);
    EXPECT_EQ(memcmp(plain->bytes + 848, "\0\0\0\0", 4), 0);
    EXPECT_EQ(ob_encrypted_file_header_get_kek_extension(plain.get(), &ext), 0);
    EXPECT_EQ(ext, nullptr);
    EXPECT_EQ(ob_encrypted_file_header_has_kek_extension(plain.get()), 0);
    EXPECT_EQ(ob_encrypted_file_header_has_integrity_hash(plain.get()), 0);
}

TEST_F(HeaderTest, CipherAndModeChooseTheAlgorithmIdAndModeCode)
{
    struct Case {
        int cipher, mode;
        uint32_t id, mode_code;
    };
    // For cipher 1 the mode picks the id (0x20001 or 0x2000C); ciphers 2 and 3 keep one id for
    // either mode. Mode 1 always gives code 3 and mode 2 code 6.
    const Case cases[] = { { 1, 1, 0x20001, 3 }, { 1, 2, 0x2000C, 6 }, { 2, 1, 0x20003, 3 },
                           { 2, 2, 0x20003, 6 }, { 3, 1, 0x20004, 3 }, { 3, 2, 0x20004, 6 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        HeaderPtr h(ob_encrypted_file_header_create(2));
        ob_dek_info i = info(false);
        i.cipher = c.cipher;
        i.mode = c.mode;
        ASSERT_EQ(ob_encrypted_file_header_set_dek_info(h.get(), &i), 0);
        EXPECT_EQ(le32(Bytes(h->bytes, h->bytes + 4096), 484), c.id);
        EXPECT_EQ(le32(Bytes(h->bytes, h->bytes + 4096), 144), c.mode_code);
    }
}

TEST_F(HeaderTest, BadDekInfoIsRefusedAndLeavesTheHeaderUnchanged)
{
    // Byte lengths on either side of the limits: the id field 212 to 469 holds 256 bytes before
    // its zero unit at 468, and the name field 584 to 839 holds 254 bytes before its zero unit at
    // 838.
    Bytes long_id(257, 'a'), fitting_id(256, 'a'), long_name(255, 'b'), fitting_name(254, 'b');
    // Each is one past its limit: checksum 8, wrapped DEK 76 (the 77-byte case), salt 1024.
    Bytes long_checksum(9, 1), long_wrapped(77, 2), big_salt(1025, 3);
    ob_kek_extension *bad_salt = ob_argon2_extension_create(32, 2, 19, 64, 1, 1,
                                                            ob_const_buffer{ big_salt.data(), big_salt.size() });
    ob_kek_extension *bad_type = ob_argon2_extension_create(32, 2, 19, 64, 1, 1,
                                                            ob_const_buffer{ salt_.data(), salt_.size() });
    // A type the setter refuses; it is put back to 0 at 273 before the free, so the free sees the
    // type the extension was created with.
    bad_type->type = 1;
    struct Case {
        const char *message;
        std::function<void(ob_dek_info &)> change;
    };
    const Case cases[] = {
        { "invalid DEK info", [](ob_dek_info &i) { i.wrapped_dek = nullptr; } },
        { "invalid DEK info", [](ob_dek_info &i) { i.kek_name_length = 0; } },
        { "invalid DEK info", [](ob_dek_info &i) { i.kek_checksum = nullptr; } },
        { "KEK ID too long (257)", [&](ob_dek_info &i) { i.kek_id = long_id.data(), i.kek_id_length = 257; } },
        { "KEK name too long (255)",
          [&](ob_dek_info &i) { i.kek_name = long_name.data(), i.kek_name_length = 255; } },
        { "checksum too long (9)",
          [&](ob_dek_info &i) { i.kek_checksum = long_checksum.data(), i.kek_checksum_length = 9; } },
        { "DEK too long (77)",
          [&](ob_dek_info &i) { i.wrapped_dek = long_wrapped.data(), i.wrapped_dek_length = 77; } },
        { "invalid cipher in DEK info (4)", [](ob_dek_info &i) { i.cipher = 4; } },
        { "invalid cipher in DEK info (0)", [](ob_dek_info &i) { i.cipher = 0; } },
        { "invalid mode in DEK info (3)", [](ob_dek_info &i) { i.mode = 3; } },
        { "invalid KEK extension (1)", [&](ob_dek_info &i) { i.extension = bad_type; } },
        { "Argon2 salt too long (1025)", [&](ob_dek_info &i) { i.extension = bad_salt; } },
    };
    // For each case the setter returns 1, logs its message and leaves all 4096 bytes as they were,
    // so it checks every field before it writes any.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        HeaderPtr h(ob_encrypted_file_header_create(5));
        Bytes before(h->bytes, h->bytes + 4096);
        ob_dek_info i = info();
        c.change(i);
        // Cleared after create, so the message must come from set_dek_info.
        LogCapture::instance().clear();
        EXPECT_EQ(ob_encrypted_file_header_set_dek_info(h.get(), &i), 1);
        EXPECT_TRUE(LogCapture::instance().contains("EncryptedFileHeader", OB_LOG_ERROR, c.message));
        EXPECT_EQ(Bytes(h->bytes, h->bytes + 4096), before);
    }
    // The largest id and name fit, ended by the zero units at 468 and 838.
    HeaderPtr h(ob_encrypted_file_header_create(2));
    ob_dek_info i = info(false);
    i.kek_id = fitting_id.data();
    i.kek_id_length = 256;
    i.kek_name = fitting_name.data();
    i.kek_name_length = 254;
    // The largest id and name leave exactly their terminating zero units, at 468 and 838.
    ASSERT_EQ(ob_encrypted_file_header_set_dek_info(h.get(), &i), 0);
    EXPECT_EQ(ob_encrypted_file_header_is_valid(h.get()), 1);
    ob_const_buffer out;
    ob_encrypted_file_header_get_kek_id(h.get(), &out);
    EXPECT_EQ(out.size, 256u);
    ob_encrypted_file_header_get_kek_name(h.get(), &out);
    EXPECT_EQ(out.size, 254u);
    ob_kek_extension_free(bad_salt);
    bad_type->type = 0;
    ob_kek_extension_free(bad_type);
}

TEST_F(HeaderTest, ValidityTestsItsFieldsAndNothingElse)
{
    struct Case {
        const char *what;
        std::function<void(uint8_t *)> change;
        int valid;
    };
    // Bounds shown here: tail padding at 3576 below 512; version 600 or 700 (601 refused); variant
    // 1, 2 or 5 (3 refused); 0x20003 only with 64-bit blocks at 492; and the HASH marker needed
    // only at version 700.
    const Case cases[] = {
        { "as written", [](uint8_t *) {}, 1 },
        { "text at 0 changed", [](uint8_t *h) { memset(h, 'x', 37); }, 1 },
        { "unread fields changed",
          [](uint8_t *h) {
              // Fields is_valid does not read, including the mode code at 144, the IV and 208;
              // changing them keeps the header valid.
              put32(h + 148, 99), put32(h + 480, 9), put32(h + 488, 1), put32(h + 496, 5);
              put32(h + 144, 77), put16(h + 208, 3), memset(h + 168, 0, 32);
          },
          1 },
        { "tail padding 511", [](uint8_t *h) { put32(h + 3576, 511); }, 1 },
        { "tail padding 512", [](uint8_t *h) { put32(h + 3576, 512); }, 0 },
        { "field 128", [](uint8_t *h) { put32(h + 128, 15); }, 0 },
        { "field 132", [](uint8_t *h) { put32(h + 132, 31); }, 0 },
        { "version 600", [](uint8_t *h) { put32(h + 136, 600); }, 1 },
        { "version 601", [](uint8_t *h) { put32(h + 136, 601); }, 0 },
        { "variant 1", [](uint8_t *h) { put32(h + 140, 1); }, 1 },
        { "variant 2", [](uint8_t *h) { put32(h + 140, 2); }, 1 },
        { "variant 3", [](uint8_t *h) { put32(h + 140, 3); }, 0 },
        { "field 160", [](uint8_t *h) { put32(h + 160, 0); }, 0 },
        { "field 164", [](uint8_t *h) { put32(h + 164, 689); }, 0 },
        { "id without terminator", [](uint8_t *h) { put16(h + 468, 'z'); }, 0 },
        { "name without terminator", [](uint8_t *h) { put16(h + 838, 'z'); }, 0 },
        { "DEK-info magic", [](uint8_t *h) { put32(h + 476, 0x77FF22CC); }, 0 },
        { "field 3560", [](uint8_t *h) { put32(h + 3560, 65); }, 0 },
        { "unknown algorithm", [](uint8_t *h) { put32(h + 484, 0x20002); }, 0 },
        { "AES with 64-bit blocks", [](uint8_t *h) { put32(h + 492, 64); }, 0 },
        { "DES-EDE with 128-bit blocks", [](uint8_t *h) { put32(h + 484, 0x20003); }, 0 },
        { "DES-EDE with 64-bit blocks", [](uint8_t *h) { put32(h + 484, 0x20003), put32(h + 492, 64); }, 1 },
        { "IDEA", [](uint8_t *h) { put32(h + 484, 0x20004); }, 1 },
        { "700/5 without HASH", [](uint8_t *h) { memset(h + 3492, 0, 4); }, 0 },
        { "600/5 without HASH", [](uint8_t *h) { memset(h + 3492, 0, 4), put32(h + 136, 600); }, 1 },
    };
    // Each case edits a fresh complete header. copy must agree with is_valid: null exactly when
    // the image is invalid, otherwise a byte-identical copy.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeaderPtr h = complete(5);
        c.change(h->bytes);
        EXPECT_EQ(ob_encrypted_file_header_is_valid(h.get()), c.valid);
        HeaderPtr copy(ob_encrypted_file_header_copy(h->bytes, 4096));
        EXPECT_EQ(copy != nullptr, c.valid == 1);
        if (copy != nullptr) {
            EXPECT_EQ(memcmp(copy->bytes, h->bytes, 4096), 0);
        }
    }
    HeaderPtr h = complete(5);
    // A length of 4095 is refused even though the image itself is valid.
    EXPECT_EQ(ob_encrypted_file_header_copy(h->bytes, 4095), nullptr);
    EXPECT_EQ(ob_encrypted_file_header_is_valid(nullptr), 0);
}

TEST_F(HeaderTest, AlgorithmIndexAndModeComeFromTheirOwnFields)
{
    HeaderPtr h = complete(5);
    put32(h->bytes + 484, 0x20003);
    put32(h->bytes + 492, 64);
    // The index comes from the id at 484: 0x20003 with 64-bit blocks gives 2, and 0x20004 gives 3.
    EXPECT_EQ(ob_encrypted_file_header_get_algorithm(h.get()), 2);
    put32(h->bytes + 484, 0x20004);
    put32(h->bytes + 492, 128);
    EXPECT_EQ(ob_encrypted_file_header_get_algorithm(h.get()), 3);
    // An AES header's mode code decides the mode even when the id says otherwise.
    put32(h->bytes + 484, 0x20001);
    put32(h->bytes + 144, 6);
    EXPECT_EQ(ob_encrypted_file_header_get_mode(h.get()), 2);
    put32(h->bytes + 484, 0x2000C);
    put32(h->bytes + 144, 3);
    EXPECT_EQ(ob_encrypted_file_header_get_mode(h.get()), 1);
    // A mode code that is neither 3 nor 6 gives 0, as a null header does at 350.
    put32(h->bytes + 144, 4);
    EXPECT_EQ(ob_encrypted_file_header_get_mode(h.get()), 0);
    EXPECT_EQ(ob_encrypted_file_header_get_mode(nullptr), 0);
}

TEST_F(HeaderTest, TextAccessorsStopAtTheFirstZeroUnit)
{
    HeaderPtr h = complete(5);
    ob_const_buffer out;
    // A zero unit at byte 10 of the id ends it after 5 UTF-16 units, giving a size of 10 bytes.
    put16(h->bytes + 212 + 10, 0);
    ob_encrypted_file_header_get_kek_id(h.get(), &out);
    EXPECT_EQ(out.size, 10u);
    // 258 bytes also overwrite the terminator slot at 468, so the accessor finds no zero unit and
    // returns size 0 instead of reading on into 470.
    memset(h->bytes + 212, 'a', 258); // no zero unit in the whole field
    ob_encrypted_file_header_get_kek_id(h.get(), &out);
    EXPECT_EQ(out.size, 0u);
    // 256 bytes fill the whole name field, 584 to 839.
    memset(h->bytes + 584, 'b', 256);
    ob_encrypted_file_header_get_kek_name(h.get(), &out);
    EXPECT_EQ(out.size, 0u);
}

TEST_F(HeaderTest, HostileLengthsAreRejectedWithoutReadingPastTheImage)
{
    struct Case {
        const char *what;
        std::function<void(uint8_t *)> change;
        int lengths_valid;
        int has_extension;
    };
    // The word at 472 is 24 + wrapped length: 16 is the smallest accepted, and 8, 76 and 80 are
    // refused. For the salt that reaches past the image, the ARGO fixed part goes to 3076 with the
    // salt length at 3094, so the salt starts at 3096: 1000 bytes end exactly at 4096, and 1001
    // pass it by one.
    const Case cases[] = {
        { "as written", [](uint8_t *) {}, 1, 1 },
        { "smallest wrapped DEK", [](uint8_t *h) { put32(h + 472, 24 + 16); }, 1, 1 },
        { "wrapped DEK of 8 bytes", [](uint8_t *h) { put32(h + 472, 24 + 8); }, 0, 1 },
        { "wrapped DEK of 76 bytes", [](uint8_t *h) { put32(h + 472, 24 + 76); }, 0, 1 },
        { "wrapped DEK of 80 bytes", [](uint8_t *h) { put32(h + 472, 24 + 80); }, 0, 1 },
        { "DEK-info length below 24", [](uint8_t *h) { put32(h + 472, 10); }, 0, 1 },
        { "huge DEK-info length", [](uint8_t *h) { put32(h + 472, 0xFFFFFFFF); }, 0, 1 },
        { "ARGO at 848", [](uint8_t *h) { memmove(h + 848, h + 856, 36), put16(h + 470, 848); }, 1, 1 },
        { "ARGO before 848", [](uint8_t *h) { put16(h + 470, 847); }, 0, 0 },
        { "ARGO fixed part past the image", [](uint8_t *h) { put16(h + 470, 4080); }, 0, 0 },
        { "ARGO offset far past the image", [](uint8_t *h) { put16(h + 470, 0xFFFF); }, 0, 0 },
        { "salt of 1025", [](uint8_t *h) { put16(h + 874, 1025); }, 0, 0 },
        { "salt of 1024 that fits", [](uint8_t *h) { put16(h + 874, 1024); }, 1, 1 },
        { "salt reaching past the image",
          [](uint8_t *h) { memcpy(h + 3076, h + 856, 20), put16(h + 470, 3076), put16(h + 3094, 1001); },
          0, 0 },
        { "salt ending at the image's end",
          [](uint8_t *h) { memcpy(h + 3076, h + 856, 20), put16(h + 470, 3076), put16(h + 3094, 1000); },
          1, 1 },
        { "no ARGO marker", [](uint8_t *h) { memcpy(h + 856, "ARGX", 4); }, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeaderPtr h = complete(5);
        c.change(h->bytes);
        EXPECT_EQ(ob_encrypted_file_header_lengths_are_valid(h.get()), c.lengths_valid);
        EXPECT_EQ(ob_encrypted_file_header_has_kek_extension(h.get()), c.has_extension);
        ob_kek_extension *ext = nullptr;
        // Here the ARGO offset is never 0, so a record that cannot be read is an error (1) with no
        // extension, unlike a header with no record at all.
        EXPECT_EQ(ob_encrypted_file_header_get_kek_extension(h.get(), &ext), c.has_extension ? 0 : 1);
        EXPECT_EQ(ext != nullptr, c.has_extension == 1);
        ob_kek_extension_free(ext);
        ob_const_buffer wrapped;
        // Whatever length 472 claims, a wrapped DEK that is returned stays within 16 to 72 bytes,
        // inside the image.
        int wrapped_ok = ob_encrypted_file_header_get_wrapped_dek(h.get(), &wrapped) == 0;
        if (wrapped_ok) {
            EXPECT_GE(wrapped.size, 16u);
            EXPECT_LE(wrapped.size, 72u);
        }
    }
}

TEST_F(HeaderTest, LegacyIdBecomesTheBracedGuidText)
{
    // The hexadecimal dump of a GUID stores its first three groups byte-swapped.
    const std::string dump = "33221100554477668899aabbccddeeff";
    const std::string braced = "{00112233-4455-6677-8899-aabbccddeeff}";
    // Clears the whole id field, 212 to 469, before writing the old text, so no unit of the sample
    // id survives past it.
    auto legacy = [&](uint32_t version, uint32_t variant, const std::string &id_text) {
        // Variant 5 keeps the HASH marker that complete writes; every other variant starts from a
        // variant-2 header.
        HeaderPtr h = complete(variant == 5 ? 5 : 2, false);
        put32(h->bytes + 136, version);
        put32(h->bytes + 140, variant);
        memset(h->bytes + 212, 0, 258);
        Bytes id = utf16(id_text);
        memcpy(h->bytes + 212, id.data(), id.size());
        ob_encrypted_file_header_convert_legacy_id(h.get());
        ob_const_buffer out;
        ob_encrypted_file_header_get_kek_id(h.get(), &out);
        return Bytes(out.data, out.data + out.size);
    };
    // Only version 600, variant 1 and a "0x" prefix convert; the three cases after the next one
    // each change one of these and get the text back unchanged, and the letter case of the digits
    // is kept.
    EXPECT_EQ(legacy(600, 1, "0x" + dump), utf16(braced));
    EXPECT_EQ(legacy(600, 1, "0x" + std::string("33221100554477668899AABBCCDDEEFF")),
              utf16("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
    EXPECT_EQ(legacy(700, 1, "0x" + dump), utf16("0x" + dump));
    EXPECT_EQ(legacy(600, 2, "0x" + dump), utf16("0x" + dump));
    EXPECT_EQ(legacy(600, 1, "1x" + dump), utf16("1x" + dump));
    // A longer old id is cut off by the zero unit after the braced text.
    EXPECT_EQ(legacy(600, 1, "0x" + dump + "0123456789"), utf16(braced));
}

} // namespace

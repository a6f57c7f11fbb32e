// Password-derived KEKs: derived names, identifiers and Argon2 key bytes, with known answers
// from Python's hashlib and argon2-cffi.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "ob_botan.h"
#include "ob_kek_derive.h"
#include "ob_kek_extension.h"
#include "python_oracle.h"

using ob_test::hex;
using ob_test::python;
using ob_test::unhex;

namespace {

const char *const kArgon2Script = R"(
import sys
from argon2.low_level import hash_secret_raw, Type
password, salt = sys.argv[1].encode(), bytes.fromhex(sys.argv[2])
memory, passes, lanes, length, kind = (int(a) for a in sys.argv[3:8])
print(hash_secret_raw(password, salt, time_cost=passes, memory_cost=memory, parallelism=lanes,
                      hash_len=length, type=[Type.D, Type.I, Type.ID][kind], version=19).hex())
)";

// Decodes the UTF-16LE name and gives back the name as UTF-8 and the expected identifier.
const char *const kNameScript = R"(
import sys, hashlib
name = bytes.fromhex(sys.argv[1])
h = hashlib.md5(name * 10).hexdigest().upper()
print(name.decode('utf-16-le'))
print('{%s-%s-%s-%s-%s}' % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]))
)";

// Converts UTF-16LE bytes to a string one two-byte unit at a time. A unit keeps its low byte when
// its high byte is zero and becomes '?' otherwise, so "41 00 1E D8" gives "A?". Because the loop
// needs i + 1 < size, an odd trailing byte is dropped.
std::string utf16le_to_ascii(const uint8_t *data, size_t size)
{
    std::string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += data[i + 1] == 0 ? (char)data[i] : '?';
    return text;
}

class KekDeriveTest : public ::testing::Test {
protected:
    // Runs before every test, so the providers are registered before any derivation in that test.
    void SetUp() override { ob_register_botan_providers(); }

    // Every case uses this one 16-byte salt, on both the library side and the Python side, and it
    // is also the salt the extension must carry back unchanged.
    const std::vector<uint8_t> salt_ = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
};

TEST_F(KekDeriveTest, KeyEqualsArgon2Reference)
{
    // Memory is in KiB and kept small (64 or 128) so each Argon2 run is quick. The expected code
    // depends on both cipher and key length: AES gives 0x470E for 16 bytes, 0x470F for 32 and
    // 0x4718 for 24, and DES-EDE with 24 bytes gives 0x470A.
    struct {
        const char *password;
        uint32_t memory;
        uint16_t passes;
        uint16_t lanes;
        uint16_t length;
        uint8_t type;
        int cipher;
        uint16_t code;
    } cases[] = {
        { "correct horse", 64, 2, 1, 32, OB_ARGON2ID, OB_CIPHER_AES, 0x470F },
        { "Pässwort-ß", 128, 1, 2, 32, OB_ARGON2ID, OB_CIPHER_AES, 0x470F },
        { "short", 64, 3, 1, 16, OB_ARGON2ID, OB_CIPHER_AES, 0x470E },
        { "argon2i", 64, 2, 1, 24, OB_ARGON2I, OB_CIPHER_AES, 0x4718 },
        { "argon2d", 64, 2, 1, 24, OB_ARGON2D, OB_CIPHER_DES_EDE, 0x470A },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        ob_kek_params params;
        // The arguments are: password, source name, cipher, key length, Argon2 type, Argon2
        // version, memory in KiB, passes, lanes and salt. It returns 0 and fills params on
        // success.
        ASSERT_EQ(ob_kek_derive(c.password, "local", c.cipher, c.length, c.type, 19, c.memory,
                                c.passes, c.lanes, salt_.data(), salt_.size(), &params),
                  0);
        EXPECT_EQ(params.code, c.code);
        ASSERT_EQ(params.key_length, c.length);
        // The password goes to Python as hex, and the prepended lines decode argv[1] back to text.
        // This way "Pässwort-ß" reaches argon2 as exactly the UTF-8 bytes the library hashed, and
        // the command line never has to carry it raw.
        std::string password_hex = hex(reinterpret_cast<const uint8_t *>(c.password),
                                       strlen(c.password));
        // kArgon2Script passes the numeric type straight through as an index into [D, I, ID] and
        // fixes the version at 19. It therefore relies on OB_ARGON2D, OB_ARGON2I and OB_ARGON2ID
        // being 0, 1 and 2.
        std::string expected = python(
            "import sys\nsys.argv[1] = bytes.fromhex(sys.argv[1]).decode()\n" +
                std::string(kArgon2Script),
            { password_hex, hex(salt_), std::to_string(c.memory), std::to_string(c.passes),
              std::to_string(c.lanes), std::to_string(c.length), std::to_string(c.type) });
        EXPECT_EQ(hex(params.key, params.key_length), expected);
        // The params carry the extension that gives the key again.
        ASSERT_NE(params.extension, nullptr);
        EXPECT_EQ(params.extension->memory_kib, c.memory);
        EXPECT_EQ(params.extension->iterations, c.passes);
        EXPECT_EQ(params.extension->parallelism, c.lanes);
        EXPECT_EQ(params.extension->argon2_type, c.type);
        EXPECT_EQ(params.extension->key_length, c.length);
        EXPECT_EQ(hex(params.extension->salt, params.extension->salt_length), hex(salt_));
        // Releases the params' buffers, including the extension the params own, before the next
        // case reuses the name.
        ob_kek_params_clear(&params);
    }
}

TEST_F(KekDeriveTest, SystemParametersMatchReference)
{
    // The parameters of every key the programs create: 256 MiB, 5 passes, 1 lane, Argon2id.
    // The reference runs at the same time as the derivation to keep the test short.
    std::future<std::string> expected = std::async(std::launch::async, [this] {
        // 262144 KiB is 256 MiB. The final "2" selects Type.ID in the script's type list.
        return python(kArgon2Script, { "Tr0ub4dor\\&3", hex(salt_), "262144", "5", "1", "32", "2" });
    });
    ob_kek_params params;
    ASSERT_EQ(ob_kek_derive("Tr0ub4dor&3", "local", OB_CIPHER_AES, 32, OB_ARGON2ID, 19, 262144, 5,
                            1, salt_.data(), salt_.size(), &params),
              0);
    // get() blocks until the Python thread finishes. The expensive 256 MiB derivation above has
    // already run alongside it.
    EXPECT_EQ(hex(params.key, params.key_length), expected.get());
    ob_kek_params_clear(&params);
}

TEST_F(KekDeriveTest, DerivedNameAndIdentifier)
{
    ob_kek_params params;
    ASSERT_EQ(ob_kek_derive("pw", "local", OB_CIPHER_AES, 32, OB_ARGON2ID, 19, 64, 1, 1,
                            salt_.data(), salt_.size(), &params),
              0);
    // The script gets the name's raw UTF-16LE bytes. It prints the decoded name on the first line
    // and, on the second, the identifier computed from those same bytes: the MD5 of the bytes
    // repeated ten times, upper-case hex, grouped 8-4-4-4-12 inside braces.
    std::string lines = python(kNameScript, { hex(params.name, params.name_length) });
    std::string name = lines.substr(0, lines.find('\n'));
    std::string id = lines.substr(lines.find('\n') + 1);
    // The name ends in the time of derivation, so only its shape is checked: "Derived_", the
    // source, "@", then a UTC timestamp down to the second with a trailing Z.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Derived_local@\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << name;
    // 76 bytes is 38 UTF-16 units: 2 braces, 32 hex digits and 4 dashes.
    ASSERT_EQ(params.id_length, 76u);
    EXPECT_EQ(utf16le_to_ascii(params.id, params.id_length), id);
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")));
    ob_kek_params_clear(&params);
}

TEST_F(KekDeriveTest, DerivedNameLengthLimit)
{
    const std::string clef = "\xF0\x9D\x84\x9E"; // U+1D11E, two UTF-16 units
    // The fixed part of a derived name is 29 units: "Derived_" is 8, "@" is 1 and the timestamp is
    // 20. A source of n units therefore gives (29 + n) * 2 bytes, and 254 is the largest size
    // accepted.
    struct {
        std::string source;
        bool fits;
    } cases[] = {
        { std::string(98, 'a'), true },          // 29 + 98 units = 254 bytes
        { std::string(99, 'a'), false },         // 256 bytes: does not fit a file header
        { std::string(100, 'a'), false },
        { std::string(96, 'a') + clef, true },   // 98 units
        { std::string(97, 'a') + clef, false },  // 99 units
        { std::string(97, 'a') + "\xC3\xBC", true }, // ü is one unit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.size());
        // The buffer is preset to a non-null pointer and a nonzero size. Each refusal must then
        // visibly reset it to nullptr and 0 instead of leaving stale values.
        ob_buffer name{ reinterpret_cast<uint8_t *>(1), 1 };
        // errno is cleared so that ENAMETOOLONG can only have come from this call.
        errno = 0;
        int result = ob_kek_make_derived_name(c.source.c_str(), &name);
        if (c.fits) {
            ASSERT_EQ(result, 0);
            EXPECT_LE(name.size, 254u);
            free(name.data);
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(errno, ENAMETOOLONG);
            EXPECT_EQ(name.data, nullptr);
            EXPECT_EQ(name.size, 0u);
        }
    }
    // ob_kek_derive refuses the same names before any key is computed.
    ob_kek_params params;
    // The params are zeroed so the key == nullptr check means something whether or not the refusal
    // writes to params.
    memset(&params, 0, sizeof params);
    errno = 0;
    EXPECT_EQ(ob_kek_derive("pw", std::string(99, 'a').c_str(), OB_CIPHER_AES, 32, OB_ARGON2ID, 19,
                            64, 1, 1, salt_.data(), salt_.size(), &params),
              1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(params.key, nullptr);
}

TEST_F(KekDeriveTest, NonAsciiAndMissingSourceNames)
{
    ob_buffer name;
    // "Schlüssel" is 9 units, the space is 1 and the clef is 2, so the source is 12 units long.
    ASSERT_EQ(ob_kek_make_derived_name("Schl\xC3\xBCssel \xF0\x9D\x84\x9E", &name), 0);
    std::string decoded = python(kNameScript, { hex(name.data, name.size) });
    std::string text = decoded.substr(0, decoded.find('\n'));
    // Only the part up to and including '@' is compared, because the timestamp follows it.
    EXPECT_EQ(text.substr(0, text.find('@') + 1), "Derived_Schl\xC3\xBCssel \xF0\x9D\x84\x9E@");
    // "Derived_" + 12 units (the clef takes two) + "@" + 20 characters of time: 41 units.
    EXPECT_EQ(name.size, 82u);
    free(name.data);

    ob_buffer unnamed, explicit_name;
    // A null source gives the same name as the source "Unnamed Key", and the next two checks
    // confirm that.
    ASSERT_EQ(ob_kek_make_derived_name(nullptr, &unnamed), 0);
    ASSERT_EQ(ob_kek_make_derived_name("Unnamed Key", &explicit_name), 0);
    // "Derived_Unnamed Key@" is 8 + 11 + 1 = 20 characters, the prefix that comes before the time.
    EXPECT_EQ(utf16le_to_ascii(unnamed.data, unnamed.size).substr(0, 20), "Derived_Unnamed Key@");
    // Equal unless the second changed between the two calls.
    EXPECT_EQ(unnamed.size, explicit_name.size);
    free(unnamed.data);
    free(explicit_name.data);

    errno = 0;
    // Byte 0xFF can never appear in UTF-8, so converting the source fails with EINVAL.
    EXPECT_EQ(ob_kek_make_derived_name("bad \xFF utf-8", &name), 1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(KekDeriveTest, RefusedParameters)
{
    struct {
        const char *what;
        int cipher;
        uint16_t length;
        uint8_t version;
    } cases[] = {
        { "AES with 20 bytes", OB_CIPHER_AES, 20, 19 },
        { "RC4", OB_CIPHER_RC4, 16, 19 },
        { "version 16", OB_CIPHER_AES, 32, 16 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The params are left uninitialised on purpose. The null and zero checks below then prove
        // that even an early refusal writes a cleared result.
        ob_kek_params params;
        errno = 0;
        EXPECT_EQ(ob_kek_derive("pw", "local", c.cipher, c.length, OB_ARGON2ID, c.version, 64, 1, 1,
                                salt_.data(), salt_.size(), &params),
                  1);
        // Only a nonzero errno is required here, because the three refusals have different causes.
        EXPECT_NE(errno, 0);
        EXPECT_EQ(params.key, nullptr);
        EXPECT_EQ(params.id, nullptr);
        EXPECT_EQ(params.name, nullptr);
        EXPECT_EQ(params.extension, nullptr);
        EXPECT_EQ(params.key_length, 0u);
    }
    ob_kek_params params;
    errno = 0;
    // A null password is refused with EINVAL.
    EXPECT_EQ(ob_kek_derive(nullptr, "local", OB_CIPHER_AES, 32, OB_ARGON2ID, 19, 64, 1, 1,
                            salt_.data(), salt_.size(), &params),
              1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(KekDeriveTest, FromExtensionGivesTheSameKey)
{
    ob_kek_params derived;
    ASSERT_EQ(ob_kek_derive("secret", "Project X", OB_CIPHER_AES, 32, OB_ARGON2ID, 19, 64, 2, 1,
                            salt_.data(), salt_.size(), &derived),
              0);
    // What a file header carries: the serialised parameters, the id and the name.
    ob_buffer blob;
    // Serialising and then deserialising reproduces what a reader would rebuild from a file
    // header. The blob is freed before the extension is used, so the extension cannot depend on
    // the blob's memory.
    ASSERT_EQ(ob_kek_extension_serialize(derived.extension, &blob), 0);
    ob_kek_extension *extension = ob_kek_extension_deserialize({ blob.data, blob.size });
    free(blob.data);
    ASSERT_NE(extension, nullptr);

    ob_kek_params rebuilt;
    // Takes the password, the id and name from the header, the cipher and the extension. On
    // success it takes ownership of the extension.
    ASSERT_EQ(ob_kek_derive_from_extension("secret", { derived.id, derived.id_length },
                                           { derived.name, derived.name_length }, OB_CIPHER_AES,
                                           extension, &rebuilt),
              0);
    EXPECT_EQ(rebuilt.extension, extension); // now owned by the params
    EXPECT_EQ(rebuilt.code, 0x470F);
    EXPECT_EQ(hex(rebuilt.key, rebuilt.key_length), hex(derived.key, derived.key_length));
    EXPECT_EQ(hex(rebuilt.id, rebuilt.id_length), hex(derived.id, derived.id_length));
    EXPECT_EQ(hex(rebuilt.name, rebuilt.name_length), hex(derived.name, derived.name_length));
    ob_kek_params_clear(&rebuilt);

    // A wrong password gives a different key.
    extension = ob_kek_extension_copy(derived.extension);
    ASSERT_EQ(ob_kek_derive_from_extension("Secret", { derived.id, derived.id_length },
                                           { derived.name, derived.name_length }, OB_CIPHER_AES,
                                           extension, &rebuilt),
              0);
    // Only the case of the first letter of the password differs.
    EXPECT_NE(hex(rebuilt.key, rebuilt.key_length), hex(derived.key, derived.key_length));
    ob_kek_params_clear(&rebuilt);
    // derived is cleared last, because both calls borrowed its id and name buffers.
    ob_kek_params_clear(&derived);
}

TEST_F(KekDeriveTest, FromExtensionFailuresLeaveTheExtensionToTheCaller)
{
    // Only the sizes matter here: a 76-byte id like a real identifier, and a short name.
    std::vector<uint8_t> id(76, 0x41), name(20, 0x42);
    ob_kek_params params;
    // Every byte of the params is filled with 0x5A. A call that returns before writing anything
    // then leaves code reading 0x5A5A.
    memset(&params, 0x5A, sizeof params);
    errno = 0;
    EXPECT_EQ(ob_kek_derive_from_extension("pw", { id.data(), id.size() },
                                           { name.data(), name.size() }, OB_CIPHER_AES, nullptr,
                                           &params),
              1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(params.code, 0x5A5A); // untouched

    // A blob with version 16 deserialises; the key computation with it fails.
    std::vector<uint8_t> blob = unhex("00000000200002100000010001000100") ;
    blob.insert(blob.end(), salt_.begin(), salt_.end());
    ob_kek_extension *extension = ob_kek_extension_deserialize({ blob.data(), blob.size() });
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->version, 16);
    errno = 0;
    EXPECT_EQ(ob_kek_derive_from_extension("pw", { id.data(), id.size() },
                                           { name.data(), name.size() }, OB_CIPHER_AES, extension,
                                           &params),
              1);
    EXPECT_NE(errno, 0);
    // On failure the params hold neither a key nor the extension, so the caller still owns the
    // extension and must free it below.
    EXPECT_EQ(params.key, nullptr);
    EXPECT_EQ(params.extension, nullptr);
    // Key length 20 has no AES code.
    extension->key_length = 20;
    extension->version = 19;
    errno = 0;
    EXPECT_EQ(ob_kek_derive_from_extension("pw", { id.data(), id.size() },
                                           { name.data(), name.size() }, OB_CIPHER_AES, extension,
                                           &params),
              1);
    EXPECT_EQ(errno, EINVAL);
    ob_kek_extension_free(extension); // still the caller's

    // Clearing zeroed params, clearing them twice and clearing null must all be accepted. After a
    // clear, every pointer and length reads as zero.
    memset(&params, 0, sizeof params);
    ob_kek_params_clear(&params);
    ob_kek_params_clear(&params);
    EXPECT_EQ(params.key, nullptr);
    EXPECT_EQ(params.name_length, 0u);
    ob_kek_params_clear(nullptr);
}

} // namespace

// Display names, the pass-phrase rule and decrypted-file names. The pass-phrase and file-name
// rules are also checked against the regular expressions that define them, on many generated
// inputs.
#include "Rules.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vexmor::obpyx;

namespace {

bool ReferenceIsStrong(const std::string& passphrase)
{
    static const std::regex upper(".*[A-Z]+.*");
    static const std::regex lower(".*[a-z]+.*");
    static const std::regex digit(".*[0-9]+.*");
    static const std::regex other("(.*[^a-zA-Z0-9]+.*)");
    return passphrase.size() > 7 && std::regex_match(passphrase, upper) && std::regex_match(passphrase, lower) &&
           std::regex_match(passphrase, digit) && std::regex_match(passphrase, other);
}

std::string ReferenceRemoveExtension(const std::string& name)
{
    static const std::regex encrypted("(.*)\\.qelvox$");
    static const std::regex extension("^(.*\\.\\w+)($|[^\\w]+.*$)");
    return std::regex_replace(std::regex_replace(name, encrypted, "$1"), extension, "$1");
}

std::string RandomText(std::mt19937& random, const std::string& alphabet, std::size_t maxLength)
{
    std::uniform_int_distribution<std::size_t> length(0, maxLength);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length(random), ' ');
    for (char& c : text)
        c = alphabet[pick(random)];
    return text;
}

}  // namespace

TEST(ExtractKeyNameTest, TakesTextBetweenFirstUnderscoreAndLastAt)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Derived_Work@2024-01-02T03:04:05Z", "Work"},
        {"Derived_a_b@c@2024-01-02T03:04:05Z", "a_b@c"},
        {"Derived_Schl\xC3\xBCssel@2024-01-02T03:04:05Z", "Schl\xC3\xBCssel"},
        {"_x@", "x"},
        {"Derived_@2024-01-02T03:04:05Z", "Derived_@2024-01-02T03:04:05Z"},  // nothing in between
        {"name@host_x", "name@host_x"},                                      // underscore after the last at sign
        {"plain", "plain"},
        {"only_underscore", "only_underscore"},
        {"only@at", "only@at"},
        {"", ""},
    };
    for (const auto& [stored, display] : cases)
        EXPECT_EQ(ExtractKeyName(stored), display) << stored;
}

// The derived stored name is the inverse of the display name, for names of every script; the
// core's 98-unit bound is counted in UTF-16 units.
TEST(DerivedKeyNameTest, RoundTripsThroughTheDisplayNameAndKeepsTheBound)
{
    const std::regex shape("Derived_(.*)@[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    for (const std::string& name : std::vector<std::string>{"Work", "Schl\xC3\xBCssel", "a_b@c", "\xF0\x9F\x94\x91 key", std::string(98, 'x')}) {
        const std::string stored = DerivedKeyName(name);
        EXPECT_TRUE(std::regex_match(stored, shape)) << stored;
        EXPECT_EQ(ExtractKeyName(stored), name);
    }
    EXPECT_THROW(DerivedKeyName(std::string(99, 'x')), std::runtime_error);
    std::string astral;
    for (int i = 0; i < 50; ++i) astral += "\xF0\x9F\x94\x91";  // 100 UTF-16 units
    EXPECT_THROW(DerivedKeyName(astral), std::runtime_error);
    EXPECT_THROW(DerivedKeyName("\xC3"), std::runtime_error);
    // The bound the create-key window caps its name field at is the one DerivedKeyName keeps.
    EXPECT_EQ(MaxKeyNameUnits(), 98);
    EXPECT_NO_THROW(DerivedKeyName(std::string(MaxKeyNameUnits(), 'x')));
    EXPECT_THROW(DerivedKeyName(std::string(MaxKeyNameUnits() + 1, 'x')), std::runtime_error);
}

// The columns a text takes on a terminal, which /L pads its name column by.
TEST(KeyNameTest, DisplayWidthCountsColumnsNotBytes)
{
    struct Case {
        std::string text;
        std::size_t columns;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"Work", 4},
        {"Schl\xC3\xBCssel", 9},                       // two-byte letters take one column
        {"\xE9\x8D\xB5\xE3\x81\xAE", 4},               // East Asian wide characters take two
        {"Cafe\xCC\x81", 4},                            // a combining mark takes none
        {"\xEF\xBC\xA1", 2},                            // a full-width letter
        {"\xF0\x9F\x94\x91", 2},                        // an emoji shown wide
        {"a\xFF" "b", 3},                                  // a stray byte is one column
        {"\\u202E", 6},                                 // an escape is what is shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayWidth(c.text), c.columns);
    }
}

// The create-key window bounds a name by this rule: the longest name the core derives a name
// for, and no longer.
TEST(KeyNameTest, TheLongestNameIsTheLongestTheCoreDerives)
{
    const int units = MaxKeyNameUnits();
    EXPECT_EQ(units, 98);
    EXPECT_NO_THROW(DerivedKeyName(std::string(units, 'x')));
    EXPECT_THROW(DerivedKeyName(std::string(units + 1, 'x')), std::runtime_error);
    std::string astral;
    for (int i = 0; i < units / 2; ++i) astral += "\xF0\x9F\x94\x91";  // two UTF-16 units each
    EXPECT_NO_THROW(DerivedKeyName(astral));
    EXPECT_THROW(DerivedKeyName(astral + "x"), std::runtime_error);
}

// Names are refused when empty or holding control characters (C0, DEL, C1), format characters
// or line and paragraph separators, and such names, when stored anyway, are shown escaped.
TEST(KeyNameTest, ControlCharactersAreRefusedAndShownEscaped)
{
    struct Case {
        std::string name;
        bool valid;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Work", true, "Work"},
        {"Schl\xC3\xBCssel \xE2\x98\x83 \\x1B", true, "Schl\xC3\xBCssel \xE2\x98\x83 \\x1B"},
        {"", false, ""},
        {"a\tb\x1B[31mred", false, "a\\x09b\\x1B[31mred"},
        {std::string("nul\0x", 5), false, "nul\\x00x"},
        {"line\r\n", false, "line\\x0D\\x0A"},
        {"del\x7F", false, "del\\x7F"},
        {"c1\xC2\x85\xC2\x9B", false, "c1\\u0085\\u009B"},
        {"\xC2\xA0nbsp \xC2\x7F", false, "\xC2\xA0nbsp \xC2\\x7F"},
        // Format characters (direction controls, zero-width characters, the byte order mark,
        // invisible operators, tags) and the line and paragraph separators.
        {"a\xE2\x80\xAEgnp.exe", false, "a\\u202Egnp.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", false, "\\u202A\\u202B\\u202C\\u202D"},
        {"iso\xE2\x81\xA6x\xE2\x81\xA9", false, "iso\\u2066x\\u2069"},
        {"marks\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", false, "marks\\u200E\\u200F\\u061C"},
        {"zero\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8Dwidth", false, "zero\\u200B\\u200C\\u200Dwidth"},
        {"join\xE2\x81\xA0\xEF\xBB\xBF", false, "join\\u2060\\uFEFF"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", false, "line\\u2028para\\u2029"},
        {"soft\xC2\xADhyphen", false, "soft\\u00ADhyphen"},
        {"tag\xF3\xA0\x80\x81", false, "tag\\U000E0001"},
        // Visible neighbours of those stay as they are.
        {"\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xB0\xE2\x81\x9F \xEF\xBB\xBC \xE9\x8D\xB5", true,
         "\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xB0\xE2\x81\x9F \xEF\xBB\xBC \xE9\x8D\xB5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidKeyName(c.name), c.valid);
        EXPECT_EQ(EscapeControlCharacters(c.name), c.shown);
        EXPECT_EQ(DisplayKeyName("Derived_" + c.name + "@2024-01-02T03:04:05Z"),
                  c.name.empty() ? "Derived_@2024-01-02T03:04:05Z" : c.shown);
        if (!c.valid) {
            EXPECT_THROW(DerivedKeyName(c.name), std::runtime_error);
        }
    }
}

TEST(IsStrongPassphraseTest, LengthAndCharacterClasses)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Abcdef1!", true},
        {"Abcde1!", false},                  // 7 bytes
        {"", false},
        {"Abcdefg1", false},                 // letters and digits only
        {"abcdef1!", false},                 // no upper-case letter
        {"ABCDEF1!", false},                 // no lower-case letter
        {"Abcdefg!", false},                 // no digit
        {"Abcdef1!\n", false},               // line feed
        {"Abc\rdef1!", false},               // carriage return
        {"\xC3\x84" "bcdef1!", false},       // A-umlaut is not an upper-case ASCII letter
        {"Abcdef12\xC3\xA4", true},          // a non-ASCII letter is the other character
        {"Abcdef12 ", true},
        {std::string("Abcdef1\0", 8), true}, // a zero byte is another character
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", false},
    };
    for (const auto& [passphrase, strong] : cases) {
        EXPECT_EQ(IsStrongPassphrase(passphrase), strong) << ::testing::PrintToString(passphrase);
        EXPECT_EQ(ReferenceIsStrong(passphrase), strong) << ::testing::PrintToString(passphrase);
    }
}

TEST(IsStrongPassphraseTest, AgreesWithTheRegularExpressions)
{
    std::mt19937 random(20240102);
    const std::string alphabet = std::string("Aa0!~ \n\r\xC3\xA4_Zz9", 14) + std::string(1, '\0');
    for (int i = 0; i < 10000; ++i) {
        const std::string passphrase = RandomText(random, alphabet, 14);
        ASSERT_EQ(IsStrongPassphrase(passphrase), ReferenceIsStrong(passphrase)) << ::testing::PrintToString(passphrase);
    }
}

TEST(IsStrongPassphraseTest, HandlesVeryLongPassphrases)
{
    std::string passphrase(100000, 'a');
    EXPECT_FALSE(IsStrongPassphrase(passphrase));
    passphrase[50000] = 'B';
    passphrase[70000] = '7';
    EXPECT_FALSE(IsStrongPassphrase(passphrase));
    passphrase[99999] = '#';
    EXPECT_TRUE(IsStrongPassphrase(passphrase));
    passphrase[0] = '\n';
    EXPECT_FALSE(IsStrongPassphrase(passphrase));
}

TEST(RemoveEncryptedExtensionTest, BareNames)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf.qelvox", "report.pdf"},
        {"report.pdf (1).qelvox", "report.pdf"},
        {"report.qelvox", "report"},
        {"archive.tar.gz.qelvox", "archive.tar.gz"},
        {"report.pdf.QELVOX", "report.pdf.QELVOX"},
        {"notes.rev-final.txt", "notes.rev-final.txt"},
        {"notes.rev-final", "notes.rev"},
        {"README", "README"},
        {"report.pdf", "report.pdf"},
        {"report.pdf.qelvox.qelvox", "report.pdf.qelvox"},
        {".qelvox", ""},
        {"photo.jpg (2)", "photo.jpg"},
        {"photo.jpg.", "photo.jpg"},
        {"a.b\nc", "a.b"},
        {"a.b c\nd", "a.b c\nd"},
        {"", ""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(RemoveEncryptedExtension(name), expected) << ::testing::PrintToString(name);
        EXPECT_EQ(ReferenceRemoveExtension(name), expected) << ::testing::PrintToString(name);
    }
}

TEST(RemoveEncryptedExtensionTest, ChangesOnlyTheLastPathComponent)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/my.dir/report.qelvox", "/home/u/my.dir/report"},
        {"/home/u/my.dir/report", "/home/u/my.dir/report"},
        {"~/.config/x/report.qelvox", "~/.config/x/report"},
        {"/home/u/.cache/obpyx/notes.rev-final", "/home/u/.cache/obpyx/notes.rev"},
        {"/tmp/v1.2 (old)/report.pdf (1).qelvox", "/tmp/v1.2 (old)/report.pdf"},
        {"./archive.tar.gz.qelvox", "./archive.tar.gz"},
        {"../a.b/", "../a.b/"},
        {"/x.qelvox/", "/x.qelvox/"},
        {"/report.qelvox", "/report"},
        {"dir.d/README", "dir.d/README"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(RemoveEncryptedExtension(path), expected) << path;
}

TEST(RemoveEncryptedExtensionTest, AgreesWithTheRegularExpressionsOnNames)
{
    std::mt19937 random(42);
    const std::string alphabet = "ab_9.. -()\n\r\xC3\xA4#";
    for (int i = 0; i < 10000; ++i) {
        std::string name = RandomText(random, alphabet, 12);
        if (i % 3 == 0)
            name += ".qelvox";
        ASSERT_EQ(RemoveEncryptedExtension(name), ReferenceRemoveExtension(name)) << ::testing::PrintToString(name);
    }
}

TEST(RemoveEncryptedExtensionTest, HandlesVeryLongNames)
{
    const std::string name = std::string(100000, 'x') + ".pdf (1).qelvox";
    EXPECT_EQ(RemoveEncryptedExtension(name), std::string(100000, 'x') + ".pdf");
    const std::string dots(100000, '.');
    EXPECT_EQ(RemoveEncryptedExtension(dots), dots);
}

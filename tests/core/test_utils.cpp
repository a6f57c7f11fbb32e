// Core utilities: hexadecimal text, wiping, UTF-8/UTF-16 conversion and the last-error cell.
#include "ob_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <thread>
#include <vector>

#include "core_test_hex.h"

namespace {

// ---- hexadecimal text ----

TEST(HexEncode, Table)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char *text;
    } cases[] = {
        {{0x00, 0xAB, 0xFF}, "00ABFF"},
        {{0x01}, "01"},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "123456789ABCDEF0"},
    };
    for (const Case &c : cases) {
        char *text = ob_hex_encode(nullptr, c.bytes.data(), c.bytes.size());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

// The encoder writes uppercase digits, two per byte; passing nullptr as the output makes it
// allocate the text, which the caller frees with free().
TEST(HexEncode, IntoCallerBufferAndRefusals)
{
    const uint8_t bytes[] = {0xDE, 0xAD};
    // Five chars hold "DEAD" plus its terminator; they are pre-filled with 'x' so EXPECT_STREQ
    // only passes if the encoder itself wrote the terminating zero.
    char out[5];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(ob_hex_encode(out, bytes, 2), out);
    EXPECT_STREQ(out, "DEAD");

    // A zero byte count and a null input are both refused with a null return and errno set to
    // EINVAL, even when an output buffer is given.
    errno = 0;
    EXPECT_EQ(ob_hex_encode(nullptr, bytes, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ob_hex_encode(out, nullptr, 2), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HexDecode, Table)
{
    // Decoding pairs characters from the start and drops an odd last character unchecked, so "0aB"
    // gives {0x0A} and "AB-" gives {0xAB}; any character inside a pair must be a hex digit of
    // either case, so "12 4" fails at the space.
    struct Case {
        const char *text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0aB", true, {0x0A}}, // odd last character ignored
        {"00ABff", true, {0x00, 0xAB, 0xFF}},
        {"", true, {}},
        {"7", true, {}},
        {"zz", false, {}},
        {"0g", false, {}},
        {"12 4", false, {}},
        {"AB-", true, {0xAB}}, // the ignored odd character is never looked at
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The 999 sentinel shows that a successful decode overwrites the length, down to 0 for ""
        // and "7", which still return a non-null allocation.
        size_t length = 999;
        errno = 0;
        uint8_t *bytes = ob_hex_decode(nullptr, c.text, &length);
        if (!c.ok) {
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(length, c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), c.bytes);
        free(bytes);
    }
}

TEST(HexDecode, IntoCallerBufferAndRefusals)
{
    // Exactly two bytes fit "c0DE"; the decoder writes length/2 bytes into a caller buffer without
    // being told its size.
    uint8_t out[2] = {0, 0};
    size_t length = 0;
    EXPECT_EQ(ob_hex_decode(out, "c0DE", &length), out);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(out[0], 0xC0);
    EXPECT_EQ(out[1], 0xDE);
    // A bad character leaves the caller's buffer with the caller (not freed here).
    EXPECT_EQ(ob_hex_decode(out, "x0", &length), nullptr);
    // A null text or a null length pointer is refused with nullptr.
    EXPECT_EQ(ob_hex_decode(nullptr, nullptr, &length), nullptr);
    EXPECT_EQ(ob_hex_decode(nullptr, "00", nullptr), nullptr);
}

TEST(HexRoundTrip, AllByteValues)
{
    // All 256 byte values encode to 512 characters and must decode back unchanged, covering every
    // digit in both positions.
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; i++) bytes[i] = static_cast<uint8_t>(i);
    char *text = ob_hex_encode(nullptr, bytes.data(), bytes.size());
    ASSERT_NE(text, nullptr);
    size_t length = 0;
    uint8_t *back = ob_hex_decode(nullptr, text, &length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back, back + length), bytes);
    free(text);
    free(back);
}

// ---- wiping ----

TEST(Wipe, EdgeCases)
{
    // size is the buffer length given to ob_wipe, count the number of leading bytes to set, and
    // expectedChanged how many of them really change: a count above size is refused outright
    // rather than clamped.
    struct Case {
        size_t size;
        int value;
        size_t count;
        size_t expectedChanged;
    } cases[] = {
        {16, 0, 16, 16},
        {16, 0x5A, 16, 16},
        {16, 0, 8, 8},
        {16, 0, 0, 0},
        {16, 0, 17, 0},                       // count larger than size: nothing changes
        {0, 0, 0, 0},                         // size 0: nothing
        {static_cast<size_t>(-1), 0, 4, 0},   // size above the largest signed value: nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " count " << c.count);
        // The 32-byte buffer starts as 0xEE, a value no case writes, so untouched bytes stay
        // distinguishable from both 0 and 0x5A.
        std::vector<uint8_t> buffer(32, 0xEE);
        ob_wipe(buffer.data(), c.size, c.value, c.count);
        for (size_t i = 0; i < buffer.size(); i++)
            EXPECT_EQ(buffer[i], i < c.expectedChanged ? static_cast<uint8_t>(c.value) : 0xEE) << i;
    }
    ob_wipe(nullptr, 16, 0, 16); // NULL is ignored
}

// ---- UTF-8 -> UTF-16 ----

std::vector<uint16_t> Utf16(const char *text, bool *ok)
{
    uint16_t *units = nullptr;
    // The converter reports its result in bytes, not units, so the helper halves it; 12345 is an
    // odd sentinel that would fail the evenness check if left unwritten.
    size_t bytes = 12345;
    // errno is cleared here so the table test can tell that a failed conversion set EINVAL itself.
    errno = 0;
    *ok = ob_utf8_to_utf16(text, &units, &bytes) == 0;
    if (!*ok) return {};
    EXPECT_EQ(bytes % 2, 0u);
    std::vector<uint16_t> result(units, units + bytes / 2);
    free(units);
    return result;
}

TEST(Utf8ToUtf16, Table)
{
    // A four-byte sequence becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800 + (0xF600 >> 10) = 0xD83D and 0xDC00 + (0xF600 & 0x3FF) = 0xDE00. Over-long forms are
    // accepted, an over-long zero (C0 80) ends the input, and output with no units counts as
    // failure.
    struct Case {
        const char *name;
        const char *text;
        bool ok;
        std::vector<uint16_t> units;
    } cases[] = {
        {"nine ASCII characters, no terminator", "ABCDEFGHI", true,
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'}},
        {"two-byte", "\xC3\xA9", true, {0x00E9}},
        {"three-byte", "\xE2\x82\xAC", true, {0x20AC}},
        {"four-byte gives a surrogate pair", "\xF0\x9F\x98\x80", true, {0xD83D, 0xDE00}},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, {0xDBFF, 0xDFFF}},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, {0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00}},
        {"over-long form accepted", "\xC1\x81", true, {0x41}},
        {"over-long five-byte form accepted", "\xF8\x80\x80\x81\x81", true, {0x41}},
        {"encoded zero ends the input", "AB\xC0\x80" "CD", true, {'A', 'B'}},
        {"empty", "", false, {}},
        {"only an encoded zero", "\xC0\x80" "A", false, {}},
        {"surrogate ED A0 80", "\xED\xA0\x80", false, {}},
        {"low surrogate value", "\xED\xBF\xBF", false, {}},
        {"above 0x10FFFF", "\xF4\x90\x80\x80", false, {}},
        {"five-byte value too large", "\xF8\x88\x80\x80\x80", false, {}},
        {"six-byte value too large", "\xFD\xBF\xBF\xBF\xBF\xBF", false, {}},
        {"lead byte 0x80", "\x80", false, {}},
        {"lead byte 0xBF after text", "ok\xBF", false, {}},
        {"lead byte 0xFE", "\xFE", false, {}},
        {"lead byte 0xFF", "\xFF", false, {}},
        {"bad following byte", "\xC3\x41", false, {}},
        {"sequence cut by the terminator", "A\xE2\x82", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        std::vector<uint16_t> units = Utf16(c.text, &ok);
        EXPECT_EQ(ok, c.ok);
        if (ok) EXPECT_EQ(units, c.units);
        else EXPECT_EQ(errno, EINVAL);
    }
}

TEST(Utf8ToUtf16, NullArguments)
{
    uint16_t *units = nullptr;
    size_t bytes = 0;
    // Null arguments make the converter return 1 rather than a negative value.
    EXPECT_EQ(ob_utf8_to_utf16(nullptr, &units, &bytes), 1);
    EXPECT_EQ(ob_utf8_to_utf16("a", nullptr, &bytes), 1);
    EXPECT_EQ(ob_utf8_to_utf16("a", &units, nullptr), 1);
}

// ---- UTF-16 -> UTF-8 ----

TEST(Utf16ToUtf8, Table)
{
    // The expected text is compared by its own length, because a zero unit becomes an embedded
    // zero byte that would cut a C-string comparison short; the terminator is checked separately
    // after it.
    struct Case {
        const char *name;
        std::vector<uint16_t> units;
        bool ok;
        std::string text; // expected bytes, without the terminator
    } cases[] = {
        {"ASCII", {'A', 'b'}, true, "Ab"},
        {"two-byte", {0x00E9}, true, "\xC3\xA9"},
        {"three-byte", {0x20AC}, true, "\xE2\x82\xAC"},
        {"last unit before the surrogates", {0xD7FF}, true, "\xED\x9F\xBF"},
        {"first unit after the surrogates", {0xE000}, true, "\xEE\x80\x80"},
        {"largest unit", {0xFFFF}, true, "\xEF\xBF\xBF"},
        {"surrogate pair", {0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
        {"largest pair", {0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF"},
        {"zero unit becomes a zero byte", {'A', 0x0000, 'B'}, true, std::string("A\0B", 3)},
        {"high surrogate followed by a letter", {0xD83D, 'A'}, false, ""},
        {"high surrogate followed by a high surrogate", {0xD83D, 0xD83D}, false, ""},
        {"high surrogate as the last unit", {'A', 0xD83D}, false, ""},
        {"low surrogate alone", {0xDE00}, false, ""},
        {"low before high", {0xDE00, 0xD83D}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *text = nullptr;
        errno = 0;
        // The length argument is in bytes, two per unit.
        int result = ob_utf16_to_utf8(c.units.data(), c.units.size() * 2, &text);
        EXPECT_EQ(result == 0, c.ok);
        if (result != 0) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, c.text.size()), c.text);
        EXPECT_EQ(text[c.text.size()], '\0');
        free(text);
    }
}

TEST(Utf16ToUtf8, LengthRefusals)
{
    const uint16_t units[] = {'A', 'B'};
    char *text = nullptr;
    // A byte length of zero or an odd one (1 or 3) is refused like a null pointer, and the output
    // pointer is left null.
    EXPECT_EQ(ob_utf16_to_utf8(units, 0, &text), 1);
    EXPECT_EQ(ob_utf16_to_utf8(units, 1, &text), 1);
    EXPECT_EQ(ob_utf16_to_utf8(units, 3, &text), 1);
    EXPECT_EQ(ob_utf16_to_utf8(nullptr, 2, &text), 1);
    EXPECT_EQ(ob_utf16_to_utf8(units, 2, nullptr), 1);
    EXPECT_EQ(text, nullptr);
}

// Every code point against glibc's iconv, an independent converter, in both directions.
std::string Iconv(const char *from, const char *to, const std::string &input)
{
    // iconv_open takes the target encoding first. The output is sized at twice the input plus
    // slack, more than UTF-8 or UTF-16 can need for UTF-32 input, so one iconv call converts
    // everything or throws.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
    std::string output(input.size() * 2 + 16, '\0');
    char *in = const_cast<char *>(input.data());
    size_t inLeft = input.size();
    char *out = &output[0];
    size_t outLeft = output.size();
    size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) throw std::runtime_error("iconv");
    output.resize(output.size() - outLeft);
    return output;
}

TEST(Utf, AllCodePointsAgreeWithIconv)
{
    std::string utf32;
    // Code point 0 is skipped because the UTF-8 text is later passed as a C string and a zero
    // would end it; surrogate values are skipped because neither converter accepts them.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp++) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        // Each code point is appended as four little-endian bytes to match UTF-32LE.
        for (int shift = 0; shift < 32; shift += 8) utf32 += static_cast<char>(cp >> shift & 0xFF);
    }
    const std::string utf8 = Iconv("UTF-32LE", "UTF-8", utf32);
    const std::string utf16 = Iconv("UTF-32LE", "UTF-16LE", utf32);

    uint16_t *units = nullptr;
    size_t bytes = 0;
    // Converting the whole range in one call and comparing byte for byte with iconv's UTF-16LE
    // checks every code point at once; the result is then converted back and must equal iconv's
    // UTF-8.
    ASSERT_EQ(ob_utf8_to_utf16(utf8.c_str(), &units, &bytes), 0);
    ASSERT_EQ(bytes, utf16.size());
    EXPECT_EQ(memcmp(units, utf16.data(), bytes), 0);

    char *text = nullptr;
    ASSERT_EQ(ob_utf16_to_utf8(units, bytes, &text), 0);
    EXPECT_EQ(std::string(text), utf8);
    free(units);
    free(text);
}

// ---- last-error cell ----

TEST(LastError, OneCellPerThread)
{
    // Each thread gets its own error cell, and repeated calls on one thread return the same
    // pointer.
    int *mine = ob_last_error();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine, ob_last_error());
    *mine = 42;
    int *theirs = nullptr;
    int theirStart = -1;
    // A new thread's cell starts at 0, not at the 42 stored here, and its write of 7 must leave
    // this thread's cell untouched.
    std::thread worker([&] {
        theirs = ob_last_error();
        theirStart = *theirs;
        *theirs = 7;
    });
    worker.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirStart, 0);
    // The cell is reset afterwards so later tests on this thread do not see the 42.
    EXPECT_EQ(*ob_last_error(), 42);
    *mine = 0;
}

} // namespace

// UTF-8 <-> UTF-16 conversions of KEK ids and names, with their error texts.
#include "Utf.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vexmor::obpyx;

namespace {

// Runs the call and returns the what() text of a thrown std::runtime_error, or "<no error>" when
// nothing is thrown, so a missing throw shows up as a text mismatch in EXPECT_EQ; any other
// exception type passes through and fails the test.
std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(Utf16ConversionTest, RoundTripsValidText)
{
    // The cases cover empty text, ASCII, a two-byte and a three-byte character, the top BMP value,
    // four-byte sequences that become surrogate pairs up to the highest pair, and an embedded NUL
    // built with an explicit length so it is not cut off at the NUL.
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"", u""},
        {"{0123ABCD-0000-0000-0000-000000000000}", u"{0123ABCD-0000-0000-0000-000000000000}"},
        {"Derived_Schl\xC3\xBCssel@2024-01-02T03:04:05Z", u"Derived_Schl\u00fcssel@2024-01-02T03:04:05Z"},
        {"\xE2\x82\xAC", u"\u20ac"},
        {"\xEF\xBF\xBF", u"\uffff"},
        {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(Utf8ToUtf16(utf8), utf16) << ::testing::PrintToString(utf8);
        // Both directions are checked on the same pair, so each case must convert back to exactly
        // the text it came from.
        EXPECT_EQ(Utf16ToUtf8(utf16), utf8) << ::testing::PrintToString(utf8);
    }
}

TEST(Utf16ConversionTest, AcceptsOverlongAndLongForms)
{
    // An overlong two-byte form is decoded, not rejected: the payload bits of C1 and 81 give (0x01
    // << 6) | 0x01 = 0x41, which is 'A'.
    EXPECT_EQ(Utf8ToUtf16("\xC1\x81"), u"A");
    EXPECT_EQ(Utf8ToUtf16("\xE0\x81\x81"), u"A");
    // Five-byte and six-byte lead forms are accepted as long as the value they carry is in range.
    EXPECT_EQ(Utf8ToUtf16("\xF8\x80\x80\x81\x81"), u"A");
    EXPECT_EQ(Utf8ToUtf16("\xFC\x80\x80\x80\x81\x81"), u"A");
    // A five-byte overlong form of a supplementary character gives the same surrogate pair as its
    // four-byte form in RoundTripsValidText.
    EXPECT_EQ(Utf8ToUtf16("\xF8\x80\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf16ConversionTest, RejectsMalformedUtf8)
{
    // The error texts must match exactly: a stray continuation byte or an FE/FF lead, a
    // non-continuation byte (ASCII or NUL) where a continuation is due, truncation at the end,
    // encoded surrogates, and values just above the largest accepted four-byte form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x80", "The utf8 first char in sequence is incorrect"},
        {"ab\xBF", "The utf8 first char in sequence is incorrect"},
        {"\xFE", "The utf8 first char in sequence is incorrect"},
        {"\xFF", "The utf8 first char in sequence is incorrect"},
        {"\xC3\x28", "The utf8 slave char in sequence is incorrect"},
        {std::string("\xC3\0", 2), "The utf8 slave char in sequence is incorrect"},
        {"\xC3", "Not enough input"},
        {"x\xF0\x9F\x98", "Not enough input"},
        {"\xED\xA0\x80", "The utf16 code point can not be in surrogate range"},
        {"\xED\xBF\xBF", "The utf16 code point can not be in surrogate range"},
        {"\xF4\x90\x80\x80", "Too large the utf16 code point"},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", "Too large the utf16 code point"},
    };
    // A lambda may not capture a structured binding before C++20: the pair is captured.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { Utf8ToUtf16(c.first); }), c.second) << ::testing::PrintToString(c.first);
}

TEST(Utf16ConversionTest, RejectsLoneSurrogates)
{
    // A high surrogate must be followed at once by a low one (a repeated high fails too), a low
    // one needs a high before it, and a high at the very end runs out of input.
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {std::u16string{0xD83D, u'a'}, "The low utf16 surrogate char is expected"},
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, "The low utf16 surrogate char is expected"},
        {std::u16string{u'a', 0xDE00}, "The high utf16 surrogate char is expected"},
        {std::u16string{0xDC00}, "The high utf16 surrogate char is expected"},
        {std::u16string{u'a', 0xD83D}, "Not enough input"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { Utf16ToUtf8(c.first); }), c.second);
}

#include "Rules.h"

#include "Utf.h"
#include "ob_kek_derive.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vexmor::obpyx {

namespace {

constexpr std::string_view kEncryptedExtension = ".qelvox";

bool IsWordByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsLineTerminator(char c)
{
    return c == '\n' || c == '\r';
}

bool HasLineTerminator(std::string_view text)
{
    return text.find_first_of("\n\r") != std::string_view::npos;
}

// Keeps name up to the end of its last extension (a "." and word bytes) when only non-word bytes
// and then any text follow it; the name is unchanged when it ends with its last extension or has
// none. Line terminators may appear only after the extension, within the run of non-word bytes
// that directly follows it. Works in one pass without backtracking, so the length of the name
// does not matter.
std::string KeepUpToLastExtension(const std::string& name)
{
    const std::size_t size = name.size();
    // The text before the extension's dot cannot hold a line terminator.
    const std::size_t firstTerminator = std::min(name.find_first_of("\n\r"), size);
    for (std::size_t dot = firstTerminator; dot-- > 0;) {
        if (name[dot] != '.' || dot + 1 >= size || !IsWordByte(name[dot + 1]))
            continue;
        std::size_t end = dot + 1;
        while (end < size && IsWordByte(name[end]))
            ++end;
        if (end == size)
            return name;
        std::size_t rest = end;
        while (rest < size && !IsWordByte(name[rest]))
            ++rest;
        if (!HasLineTerminator(std::string_view(name).substr(rest)))
            return name.substr(0, end);
    }
    return name;
}

// Format characters (Unicode category Cf: direction controls and marks, zero-width characters,
// the byte order mark, invisible operators, tags and the like) and the line and paragraph
// separators: they are invisible, or change the order in which the text around them is shown.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr CodeRange kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsInvisible(char32_t code)
{
    for (const CodeRange& range : kInvisible) {
        if (code >= range.first && code <= range.last)
            return true;
    }
    return false;
}

// The code point of the well-formed UTF-8 sequence at text[at] and its length; length 0 when the
// bytes there are not one (such bytes are left as they are).
char32_t DecodeAt(std::string_view text, std::size_t at, std::size_t& length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t size = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07;
    }
    length = 0;
    if (size == 0 || at + size > text.size())
        return 0;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    length = size;
    return code;
}

// Length of the character at text[at] that a name may not hold and that is shown escaped: a
// control character (C0, DEL, or C1 as C2 80..C2 9F), a format character or a line or paragraph
// separator; 0 when there is none. code is set to its code point.
std::size_t HiddenCharacterLength(std::string_view text, std::size_t at, char32_t& code)
{
    std::size_t length = 0;
    code = DecodeAt(text, at, length);
    if (length == 0)
        return 0;
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || IsInvisible(code))
        return length;
    return 0;
}

std::string RemoveEncryptedExtensionFromName(std::string name)
{
    if (name.size() >= kEncryptedExtension.size() &&
        std::string_view(name).substr(name.size() - kEncryptedExtension.size()) == kEncryptedExtension)
        name.resize(name.size() - kEncryptedExtension.size());
    return KeepUpToLastExtension(name);
}

}  // namespace

bool IsValidKeyName(std::string_view name)
{
    if (name.empty())
        return false;
    char32_t code = 0;
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (HiddenCharacterLength(name, at, code) != 0)
            return false;
    }
    return true;
}

std::string EscapeControlCharacters(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = HiddenCharacterLength(text, at, code);
        if (length == 0) {
            shown += text[at++];
            continue;
        }
        // "\x1B" for C0 and DEL, "\u0085" up to U+FFFF, "\U000E0001" beyond.
        const int hexDigits = code < 0x80 ? 2 : code <= 0xFFFF ? 4 : 8;
        shown += code < 0x80 ? "\\x" : code <= 0xFFFF ? "\\u" : "\\U";
        for (int shift = (hexDigits - 1) * 4; shift >= 0; shift -= 4)
            shown += digits[(code >> shift) & 0xF];
        at += length;
    }
    return shown;
}

std::size_t DisplayWidth(std::string_view text)
{
    // Combining marks take no column of their own; East Asian wide and full-width characters
    // (and the emoji shown so) take two.
    static constexpr CodeRange combining[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
    };
    static constexpr CodeRange wide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
        {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
        {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    auto within = [](char32_t code, const auto& ranges) {
        for (const CodeRange& range : ranges) {
            if (code >= range.first && code <= range.last)
                return true;
        }
        return false;
    };
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const char32_t code = DecodeAt(text, at, length);
        if (length == 0) {
            ++columns;  // a stray byte is one column
            ++at;
            continue;
        }
        at += length;
        if (within(code, combining))
            continue;
        columns += within(code, wide) ? 2 : 1;
    }
    return columns;
}

std::string DisplayKeyName(const std::string& storedName)
{
    return EscapeControlCharacters(ExtractKeyName(storedName));
}

std::string DerivedKeyName(const std::string& name)
{
    if (!IsValidKeyName(name))
        throw std::runtime_error("A key name must not be empty or hold control characters");
    ob_buffer derived = {nullptr, 0};
    if (ob_kek_make_derived_name(name.c_str(), &derived) != 0)
        throw std::runtime_error("Unable to make derived kek name");
    std::unique_ptr<uint8_t, decltype(&std::free)> owner(derived.data, &std::free);
    return Utf16ToUtf8(Utf16FromLittleEndian(derived.data, derived.size));
}

int MaxKeyNameUnits()
{
    // The derived name of a one-letter name holds the fixed parts of the format and the time
    // stamp besides that letter; whatever the core's bound leaves of it is for the name.
    constexpr int boundUnits = OB_KEK_DERIVED_NAME_MAX_LENGTH / 2;
    ob_buffer derived = {nullptr, 0};
    if (ob_kek_make_derived_name("x", &derived) != 0)
        return 0;
    std::unique_ptr<uint8_t, decltype(&std::free)> owner(derived.data, &std::free);
    const int fixedUnits = static_cast<int>(derived.size / 2) - 1;
    return std::max(boundUnits - fixedUnits, 0);
}

std::string ExtractKeyName(const std::string& storedName)
{
    const std::size_t underscore = storedName.find('_');
    const std::size_t at = storedName.rfind('@');
    if (underscore != std::string::npos && at != std::string::npos && underscore + 1 < at)
        return storedName.substr(underscore + 1, at - underscore - 1);
    return storedName;
}

bool IsStrongPassphrase(std::string_view passphrase)
{
    if (passphrase.size() <= 7)
        return false;
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool other = false;
    for (const char c : passphrase) {
        if (IsLineTerminator(c))
            return false;
        if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            other = true;
    }
    return upper && lower && digit && other;
}

std::string RemoveEncryptedExtension(const std::string& fileName)
{
    // Only the last path component is a file name; a dot in a folder name must not count.
    const std::size_t slash = fileName.rfind('/');
    if (slash == std::string::npos)
        return RemoveEncryptedExtensionFromName(fileName);
    return fileName.substr(0, slash + 1) + RemoveEncryptedExtensionFromName(fileName.substr(slash + 1));
}

}  // namespace vexmor::obpyx

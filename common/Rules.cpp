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

// Length of the control character at text[at] in UTF-8 (C0, DEL, or C1 as C2 80..C2 9F), 0 when
// there is none.
std::size_t ControlCharacterLength(std::string_view text, std::size_t at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F)
        return 1;
    if (byte == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F)
            return 2;
    }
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
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (ControlCharacterLength(name, at) != 0)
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
        const std::size_t length = ControlCharacterLength(text, at);
        if (length == 0) {
            shown += text[at++];
            continue;
        }
        // The code point: the byte itself (C0, DEL), or the second byte of C2 80..C2 9F (C1).
        const auto code = static_cast<unsigned char>(text[at + length - 1]);
        shown += length == 2 ? "\\u00" : "\\x";
        shown += digits[(code >> 4) & 0xF];
        shown += digits[code & 0xF];
        at += length;
    }
    return shown;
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
    // stamp; whatever is left of the bound is for the name. The record stays empty when the call
    // fails, which leaves the whole bound.
    constexpr int derivedNameUnits = 128;
    ob_buffer derived = {nullptr, 0};
    ob_kek_make_derived_name("x", &derived);
    const int fixedUnits = static_cast<int>(derived.size / 2);
    std::free(derived.data);
    return derivedNameUnits - fixedUnits;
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

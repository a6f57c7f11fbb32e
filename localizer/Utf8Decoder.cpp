/*
 * Decodes UTF-8 one sequence at a time: the lead byte gives the number of continuation bytes and
 * the top bits of the value, and each continuation byte adds six more bits. DecodeUtf8ToWide loops
 * over the text, sharing one position with DecodeUtf8Sequence, and stores each value as one
 * wchar_t.
 */
#include "Utf8Decoder.h"

#include <stdexcept>

namespace vexmor::obpyx::detail {

std::uint32_t DecodeUtf8Sequence(std::string_view text, std::size_t& position)
{
    // The caller must ensure position < text.size(); DecodeUtf8ToWide's loop condition does.
    const auto lead = static_cast<unsigned char>(text[position++]);
    std::uint32_t value;
    std::size_t following;
    if (lead < 0x80) {
        value = lead;
        following = 0;
    } else if (lead < 0xC0 || lead > 0xFD) {
        throw std::runtime_error("The utf8 first char in sequence is incorrect");
    } else if (lead < 0xE0) {
        value = lead & 0x1F;
        following = 1;
    } else if (lead < 0xF0) {
        value = lead & 0x0F;
        following = 2;
    } else if (lead < 0xF8) {
        value = lead & 0x07;
        following = 3;
    } else if (lead < 0xFC) {
        value = lead & 0x03;
        following = 4;
    } else {
        value = lead & 0x01;
        following = 5;
    }
    for (std::size_t k = 0; k < following; ++k) {
        if (position == text.size())
            throw std::runtime_error("Not enough input");
        const auto next = static_cast<unsigned char>(text[position++]);
        if ((next & 0xC0) != 0x80)
            throw std::runtime_error("The utf8 slave char in sequence is incorrect");
        // For "é" (C3 A9), the lead gives 0x03, and (0x03 << 6) | 0x29 yields 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    return value;
}

std::wstring DecodeUtf8ToWide(std::string_view text)
{
    std::wstring result;
    // Each code point takes at least one byte, so the result never outgrows this reserve.
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::uint32_t value = DecodeUtf8Sequence(text, position);
        // Six bytes carry at most 31 bits; the check keeps the value inside wchar_t's range.
        if (value >= 0x80000000u)
            throw std::runtime_error("Too large utf32 code point");
        result.push_back(static_cast<wchar_t>(value));
    }
    return result;
}

}  // namespace vexmor::obpyx::detail

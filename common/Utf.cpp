/*
 * Converts text between UTF-8 and UTF-16, and turns raw UTF-16LE bytes into UTF-16 units. Every
 * malformed input ends in std::runtime_error rather than a replacement character. Reading each
 * UTF-8 sequence is left to detail::DecodeUtf8Sequence, while the range checks on its result and
 * the pairing of surrogates happen here.
 */
#include "Utf.h"

#include <cstdint>
#include <stdexcept>

#include "Utf8Decoder.h"

namespace vexmor::obpyx {

std::u16string Utf8ToUtf16(const std::string& text)
{
    std::u16string result;
    result.reserve(text.size());
    std::size_t i = 0;
    // The loop has no increment of its own: only DecodeUtf8Sequence moves i forward.
    while (i < text.size()) {
        std::uint32_t value = detail::DecodeUtf8Sequence(text, i);
        if (value >= 0xD800 && value <= 0xDFFF)
            throw std::runtime_error("The utf16 code point can not be in surrogate range");
        if (value > 0x10FFFF)
            throw std::runtime_error("Too large the utf16 code point");
        if (value > 0xFFFF) {
            // Surrogate pair, e.g. U+1F600: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800
            // + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
            value -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(value));
        }
    }
    return result;
}

std::string Utf16ToUtf8(const std::u16string& text)
{
    std::string result;
    // One byte per unit is only a starting size; units at 0x80 and above need 2 to 4 bytes and
    // grow the string.
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t value = text[i];
        if (value >= 0xDC00 && value <= 0xDFFF)
            throw std::runtime_error("The high utf16 surrogate char is expected");
        if (value >= 0xD800 && value <= 0xDBFF) {
            if (i + 1 == text.size())
                throw std::runtime_error("Not enough input");
            const std::uint32_t low = text[++i];
            if (low < 0xDC00 || low > 0xDFFF)
                throw std::runtime_error("The low utf16 surrogate char is expected");
            // Rebuilds the code point, e.g. 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The largest pair gives 0x10FFFF, so the four-byte branch below always
            // suffices.
            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        }
        if (value < 0x80) {
            result.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (value >> 6)));
            result.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else if (value < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (value >> 12)));
            result.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (value >> 18)));
            result.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
    }
    return result;
}

std::u16string Utf16FromLittleEndian(const std::uint8_t* bytes, std::size_t length)
{
    if (length % 2 != 0)
        throw std::runtime_error("Not enough input");
    std::u16string text(length / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
}

}  // namespace vexmor::obpyx

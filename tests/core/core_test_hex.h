// Hexadecimal helpers for the core tests (independent of the core's own hex functions).
#ifndef OB_CORE_TEST_HEX_H
#define OB_CORE_TEST_HEX_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<uint8_t> FromHex(const std::string &text)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    // Throws std::invalid_argument on odd length, and on any non-hex character through nibble;
    // empty text gives an empty vector.
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return bytes;
}

inline std::string ToHex(const uint8_t *data, size_t length)
{
    // Always writes lowercase digits, two per byte, high nibble first.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::string ToHex(const std::vector<uint8_t> &bytes) { return ToHex(bytes.data(), bytes.size()); }

// Copies each char of text into one byte unchanged, with no hex decoding.
inline std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

#endif

// Conversions between the library's UTF-8 text and the UTF-16 of the core's KEK ids and names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexmor::obpyx {

// UTF-8 to UTF-16: sequences of 1 to 6 bytes (over-long forms accepted); code points above
// 0xFFFF become surrogate pairs. Throws std::runtime_error on a bad lead or continuation byte,
// a sequence cut off by the end, a code point in the surrogate range or above 0x10FFFF.
std::u16string Utf8ToUtf16(const std::string& text);

// UTF-16 to UTF-8; a surrogate pair becomes one 4-byte sequence. Throws std::runtime_error on a
// lone surrogate or a high surrogate at the end.
std::string Utf16ToUtf8(const std::u16string& text);

// The UTF-16 units of length bytes of UTF-16LE, as the core stores KEK ids and names. Throws
// std::runtime_error ("Not enough input") for an odd length.
std::u16string Utf16FromLittleEndian(const std::uint8_t* bytes, std::size_t length);

}  // namespace vexmor::obpyx

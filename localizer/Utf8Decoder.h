// UTF-8 decoding shared by the translation lookup and the application library's text
// conversions. Sequences of 1 to 6 bytes; over-long forms are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexmor::obpyx::detail {

// Decodes the sequence that starts at text[position] and moves position past it. Throws
// std::runtime_error on a bad lead byte ("The utf8 first char in sequence is incorrect"), a bad
// continuation byte ("The utf8 slave char in sequence is incorrect") or a sequence cut off by
// the end of the text ("Not enough input"). The value can be up to 31 bits wide.
std::uint32_t DecodeUtf8Sequence(std::string_view text, std::size_t& position);

// Throws as DecodeUtf8Sequence does, or when a value does not fit a 31-bit code point.
std::wstring DecodeUtf8ToWide(std::string_view text);

}  // namespace vexmor::obpyx::detail

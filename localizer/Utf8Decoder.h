// UTF-8 to UTF-32 decoding of translated texts (an internal helper of the localizer).
// Sequences of 1 to 6 bytes; over-long forms are accepted.
#pragma once

#include <string>
#include <string_view>

namespace vexmor::obpyx::detail {

// Throws std::runtime_error on a bad lead byte, a bad continuation byte, a sequence cut off
// by the end of the text, or a value that does not fit a 31-bit code point.
std::wstring DecodeUtf8ToWide(std::string_view text);

}  // namespace vexmor::obpyx::detail

// The program's translation table: the JSON text that each program embeds when it is built
// (see ob_embed_translation_table in this folder's CMakeLists.txt). It is a constant, so it is
// in place before main runs.
#pragma once

#include <cstddef>

namespace vexmor::obpyx {

// The table's bytes followed by one zero byte.
extern const char kTranslationTable[];
// The number of table bytes, without the terminating zero.
extern const std::size_t kTranslationTableSize;

}  // namespace vexmor::obpyx

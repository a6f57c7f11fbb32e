# Turns the JSON translation table INPUT into the C++ source OUTPUT that defines the table text
# (a zero-terminated byte array, so any byte of the file is carried over unchanged).
# Usage: cmake -DINPUT=table.json -DOUTPUT=table.cpp -P EmbedTranslationTable.cmake
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "INPUT and OUTPUT must be given")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${name} when the program is built; edit the JSON file instead.
#include \"TranslationTable.h\"

namespace vexmor::obpyx {

const char kTranslationTable[] = {
    ${bytes}'\\0'};
const std::size_t kTranslationTableSize = ${size};

}  // namespace vexmor::obpyx
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

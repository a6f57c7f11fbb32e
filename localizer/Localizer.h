// Lookup of the user-facing texts in the program's embedded translation table (English and
// German). InitLocalizer parses the table once at start-up and chooses the language once;
// afterwards the lookups only read and may run on any thread.
#pragma once

#include <string>

namespace vexmor::obpyx {

// Parses the program's table and fixes the language. True when this call loaded the table;
// false when it was loaded before or the table holds no entries. A malformed table throws
// boost::property_tree::json_parser_error. Must run on the main thread before any lookup
// from another thread.
bool InitLocalizer();

// The text of key in the chosen language, else its English text; "" before InitLocalizer.
// A key with neither text throws boost::property_tree::ptree_bad_path. Keys contain no ".".
std::string Localize(const std::string& key);

// Localize decoded from UTF-8 into one wide character per code point; malformed UTF-8 throws
// std::runtime_error.
std::wstring LocalizeWide(const std::string& key);

// "de" when LANGUAGE (or, when LANGUAGE is not set, LANG) begins with "de", else "en".
std::string LocalizerLanguage();

}  // namespace vexmor::obpyx

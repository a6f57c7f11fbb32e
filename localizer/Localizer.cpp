/*
 * Parses the embedded JSON translation table once into a global state, together with the language
 * chosen from the environment, and answers lookups from that state. InitLocalizer must complete
 * before Localize or LocalizeWide return anything but "".
 */
#include "Localizer.h"

#include "TranslationTable.h"
#include "Utf8Decoder.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

namespace vexmor::obpyx {

namespace {

struct LocalizerState {
    std::string language;
    boost::property_tree::ptree table;
};

// Created once by InitLocalizer on the main thread and only read afterwards.
std::unique_ptr<const LocalizerState> g_state;

}  // namespace

std::string LocalizerLanguage()
{
    const char* value = std::getenv("LANGUAGE");
    if (value == nullptr)
        value = std::getenv("LANG");
    if (value == nullptr)
        return "en";
    // A LANGUAGE that is set but empty still counts as set, so LANG is not consulted and the
    // result is "en". With LANG "de_DE.UTF-8", the result is "de".
    return std::string_view(value).substr(0, 2) == "de" ? "de" : "en";
}

bool InitLocalizer()
{
    if (g_state)
        return false;
    // The explicit size leaves the terminating zero byte out of the parsed text.
    std::istringstream input(std::string(kTranslationTable, kTranslationTableSize));
    boost::property_tree::ptree table;
    boost::property_tree::read_json(input, table);
    if (table.empty())
        return false;
    auto state = std::make_unique<LocalizerState>();
    state->language = LocalizerLanguage();
    state->table = std::move(table);
    // The state is published only once it is complete, so a read_json that throws leaves g_state
    // empty and a later call can try again.
    g_state = std::move(state);
    return true;
}

std::string Localize(const std::string& key)
{
    if (!g_state)
        return "";
    const auto& table = g_state->table;
    // A key "Save" with language "de" reads the path "Save.de".
    const boost::optional<std::string> text = table.get_optional<std::string>(key + "." + g_state->language);
    // A German entry that is present but empty also falls back to English.
    if (text && !text->empty())
        return *text;
    return table.get<std::string>(key + ".en");
}

std::wstring LocalizeWide(const std::string& key)
{
    return detail::DecodeUtf8ToWide(Localize(key));
}

}  // namespace vexmor::obpyx

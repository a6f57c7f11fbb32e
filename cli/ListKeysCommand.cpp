#include "ListKeysCommand.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommandError.h"
#include "IConfig.h"
#include "KeyDatabaseFailure.h"
#include "KeyringFailure.h"
#include "Localizer.h"
#include "Rules.h"

namespace vexmor::obpyx {

namespace {

constexpr std::string::size_type columnWidth = 38;

// The name shown in a row: the text after the first "_" up to the last "@". When the "@" lies
// before the "_" the count wraps around and everything after the "_" is shown.
std::string RowName(const std::string& storedName)
{
    const std::string::size_type underscore = storedName.find('_');
    const std::string::size_type at = storedName.rfind('@');
    if (storedName.empty() || underscore == std::string::npos || at == std::string::npos) {
        return storedName;
    }
    return storedName.substr(underscore + 1, at - underscore - 1);
}

// Pads by the columns the value takes on the terminal, not its bytes, so that a name with
// letters of several bytes leaves the GUID in its column.
void AppendPadded(std::string& row, const std::string& value)
{
    row += value;
    const std::string::size_type width = DisplayWidth(value);
    if (width < columnWidth) {
        row.append(columnWidth - width, ' ');
    }
}

void Print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

ListKeysCommand::ListKeysCommand(IConfig* config, int argc, char**) : Command(config)
{
    if (argc != 2) {
        throw std::invalid_argument("Invalid arguments for /L");
    }
}

void ListKeysCommand::Execute()
{
    std::vector<KeyItem> keys;
    if (!config->ListKeys(keys)) {
        ThrowIfKeyringFailed(*config);
        throw CommandError(WithKeyDatabaseReason(*config, Localize("list_keys_failed")));
    }
    if (keys.empty()) {
        Print(Localize("key_ring_empty") + "\n");
        return;
    }
    Print(Localize("key_ring_header") + "\n");
    for (const KeyItem& key : keys) {
        std::string row = "  ";
        // Names and GUIDs may come from the headers of files made by others: a control
        // character is shown escaped, never sent to the terminal.
        AppendPadded(row, EscapeControlCharacters(RowName(key.name)));
        row += "  ";
        AppendPadded(row, EscapeControlCharacters(key.guid));
        row += "\n";
        Print(row);
    }
}

}  // namespace vexmor::obpyx

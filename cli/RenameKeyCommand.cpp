#include "RenameKeyCommand.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "CommandError.h"
#include "CommandLineParser.h"
#include "FindKeyGuidByName.h"
#include "IConfig.h"
#include "KeyLookupFailure.h"
#include "Localizer.h"
#include "Utf.h"
#include "ob_kek_derive.h"

namespace vexmor::obpyx {

namespace {

// The stored name for a renamed key: "Derived_" + name + "@" + the current UTC time, built by
// the core (which also enforces its length limit) and converted from UTF-16LE to UTF-8.
std::string DerivedName(const std::string& name)
{
    ob_buffer derived = {nullptr, 0};
    if (ob_kek_make_derived_name(name.c_str(), &derived) != 0) {
        throw CommandError(Localize("rename_key_failed"));
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> owner(derived.data, &std::free);
    std::u16string text;
    text.reserve(derived.size / 2);
    for (std::size_t i = 0; i + 1 < derived.size; i += 2) {
        text.push_back(static_cast<char16_t>(derived.data[i] | (derived.data[i + 1] << 8)));
    }
    return Utf16ToUtf8(text);
}

}  // namespace

RenameKeyCommand::RenameKeyCommand(IConfig* config, int argc, char** argv) : Command(config)
{
    if (argc != 5) {
        throw std::invalid_argument("Invalid arguments for /R");
    }
    if (IsSwitch(argv[2], 'n')) {
        keyName = argv[3];
    } else if (IsSwitch(argv[2], 'g')) {
        keyGuid = argv[3];
    } else {
        throw std::invalid_argument("Invalid arguments for /R");
    }
    newName = argv[4];
}

void RenameKeyCommand::Execute()
{
    if (keyName) {
        keyGuid = FindKeyGuidByName(*config, *keyName);
    }
    // Renaming reports success for a GUID that matches nothing, so the key is looked up first.
    if (!config->KeyExists(*keyGuid)) {
        throw KeyLookupFailure(*config, *keyGuid, Localize("error_specified_key_not_found"));
    }
    if (!config->RenameKey(*keyGuid, DerivedName(newName))) {
        throw CommandError(Localize("rename_key_failed"));
    }
}

}  // namespace vexmor::obpyx

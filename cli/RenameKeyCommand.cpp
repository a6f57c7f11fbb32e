#include "RenameKeyCommand.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "CommandError.h"
#include "CommandLineParser.h"
#include "FindKeyGuidByName.h"
#include "IConfig.h"
#include "KeyDatabaseFailure.h"
#include "KeyLookupFailure.h"
#include "Localizer.h"
#include "Rules.h"

namespace vexmor::obpyx {

namespace {

// The stored name for a renamed key; the core enforces its length limit.
std::string DerivedName(const std::string& name)
{
    try {
        return DerivedKeyName(name);
    } catch (const std::runtime_error&) {
        throw CommandError(Localize("rename_key_failed"));
    }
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
    if (!IsValidKeyName(newName)) {
        throw CommandError(Localize("error_invalid_key_name"));
    }
    // The lookups and the renaming use one opening of the key database (one keyring lookup).
    std::shared_ptr<void> hold = config->HoldOpen();
    if (keyName) {
        keyGuid = FindKeyGuidByName(*config, *keyName);
    }
    // Renaming reports success for a GUID that matches nothing, so the key is looked up first.
    if (!config->KeyExists(*keyGuid)) {
        throw KeyLookupFailure(*config, *keyGuid, Localize("error_specified_key_not_found"));
    }
    if (!config->RenameKey(*keyGuid, DerivedName(newName))) {
        throw CommandError(WithKeyDatabaseReason(*config, Localize("rename_key_failed")));
    }
    LogFailureAfterChange(*config);
}

}  // namespace vexmor::obpyx

#include "PurgeKeyCommand.h"

#include <memory>
#include <stdexcept>

#include "CommandError.h"
#include "CommandLineParser.h"
#include "FindKeyGuidByName.h"
#include "IConfig.h"
#include "KeyDatabaseFailure.h"
#include "KeyLookupFailure.h"
#include "Localizer.h"

namespace vexmor::obpyx {

PurgeKeyCommand::PurgeKeyCommand(IConfig* config, int argc, char** argv) : Command(config)
{
    if (argc != 4) {
        throw std::invalid_argument("Invalid arguments for /P");
    }
    if (IsSwitch(argv[2], 'n')) {
        keyName = argv[3];
    } else if (IsSwitch(argv[2], 'g')) {
        keyGuid = argv[3];
    } else {
        throw std::invalid_argument("Invalid arguments for /P");
    }
}

void PurgeKeyCommand::Execute()
{
    // The lookups and the deletion use one opening of the key database (one keyring lookup).
    std::shared_ptr<void> hold = config->HoldOpen();
    if (keyName) {
        keyGuid = FindKeyGuidByName(*config, *keyName);
    }
    // Deleting reports success for a GUID that matches nothing, so the key is looked up first.
    if (!config->KeyExists(*keyGuid)) {
        throw KeyLookupFailure(*config, *keyGuid, Localize("error_specified_key_not_found"));
    }
    if (!config->DeleteKey(*keyGuid)) {
        throw CommandError(WithKeyDatabaseReason(*config, Localize("purge_key_failed")));
    }
    LogFailureAfterChange(*config);
}

}  // namespace vexmor::obpyx

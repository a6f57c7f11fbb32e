#include "KeyLookupFailure.h"

#include <strings.h>

#include <vector>

#include "IConfig.h"
#include "KeyringFailure.h"
#include "Localizer.h"

namespace vexmor::obpyx {

CommandError KeyLookupFailure(IConfig& config, const std::string& guid, const std::string& notFoundMessage)
{
    // A key database that could not be opened for its keyring is not asked again.
    const std::string keyring = KeyringFailureMessage(config);
    if (!keyring.empty()) {
        return CommandError(keyring);
    }
    std::vector<KeyItem> keys;
    if (!config.ListKeys(keys)) {
        const std::string again = KeyringFailureMessage(config);
        if (!again.empty()) {
            return CommandError(again);
        }
        return CommandError(Localize("error_config"));
    }
    for (const KeyItem& key : keys) {
        // GUIDs are matched without regard to letter case, as the key database matches them.
        if (strcasecmp(key.guid.c_str(), guid.c_str()) == 0) {
            return CommandError(Localize("error_config"));
        }
    }
    return CommandError(notFoundMessage);
}

}  // namespace vexmor::obpyx

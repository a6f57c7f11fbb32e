#include "KeyLookupFailure.h"

#include <strings.h>

#include <vector>

#include "IConfig.h"
#include "KeyDatabaseFailure.h"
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
    // Nor one that failed for a system cause (an input/output error, a full disk).
    const std::string database = KeyDatabaseFailureMessage(config);
    if (!database.empty()) {
        return CommandError(database);
    }
    std::vector<KeyItem> keys;
    if (!config.ListKeys(keys)) {
        const std::string again = KeyringFailureMessage(config);
        if (!again.empty()) {
            return CommandError(again);
        }
        const std::string failed = KeyDatabaseFailureMessage(config);
        return CommandError(failed.empty() ? Localize("error_config") : failed);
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

/*
 * Reads the stored keys, compares the display name extracted from each stored name with the one
 * asked for, and returns the GUID of the single match.
 */
#include "FindKeyGuidByName.h"

#include <sstream>
#include <vector>

#include "CommandError.h"
#include "IConfig.h"
#include "KeyDatabaseFailure.h"
#include "KeyringFailure.h"
#include "Localizer.h"
#include "Rules.h"

namespace vexmor::obpyx {

std::string FindKeyGuidByName(IConfig& config, const std::string& displayName)
{
    std::vector<KeyItem> keys;
    // A keyring failure is reported before a system cause of the database, which is reported
    // before the general configuration error.
    if (!config.ListKeys(keys)) {
        ThrowIfKeyringFailed(config);
        ThrowIfKeyDatabaseFailed(config);
        throw CommandError(Localize("error_config") + "\n");
    }
    std::vector<const KeyItem*> matches;
    for (const KeyItem& key : keys) {
        if (ExtractKeyName(key.name) == displayName) {
            // Pointers into keys stay valid because keys outlives matches.
            matches.push_back(&key);
        }
    }
    if (matches.empty()) {
        throw CommandError(Localize("error_specified_key_not_found") + "\n");
    }
    if (matches.size() > 1) {
        std::ostringstream message;
        message << Localize("error_multiple_keys_with_same_name") << "\n";
        for (const KeyItem* key : matches) {
            message << "  " << key->guid << "\n";
        }
        throw CommandError(message.str());
    }
    return matches.front()->guid;
}

}  // namespace vexmor::obpyx

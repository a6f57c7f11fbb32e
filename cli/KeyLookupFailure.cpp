#include "KeyLookupFailure.h"

#include <strings.h>

#include <vector>

#include "IConfig.h"
#include "Localizer.h"

namespace vexmor::obpyx {

CommandError KeyLookupFailure(IConfig& config, const std::string& guid, const std::string& notFoundMessage)
{
    std::vector<KeyItem> keys;
    if (!config.ListKeys(keys)) {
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

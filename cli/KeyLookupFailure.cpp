#include "KeyLookupFailure.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "IConfig.h"
#include "Localizer.h"

namespace vexmor::obpyx {

namespace {

// GUIDs are matched without regard to letter case, as the key database matches them.
bool SameGuid(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

CommandError KeyLookupFailure(IConfig& config, const std::string& guid, const std::string& notFoundMessage)
{
    std::vector<KeyItem> keys;
    if (!config.ListKeys(keys)) {
        return CommandError(Localize("error_config"));
    }
    for (const KeyItem& key : keys) {
        if (SameGuid(key.guid, guid)) {
            return CommandError(Localize("error_config"));
        }
    }
    return CommandError(notFoundMessage);
}

}  // namespace vexmor::obpyx

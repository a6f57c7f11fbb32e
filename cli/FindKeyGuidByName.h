// Lookup of a stored key by its display name.
#ifndef OMBRELUNE_CLI_FIND_KEY_GUID_BY_NAME_H
#define OMBRELUNE_CLI_FIND_KEY_GUID_BY_NAME_H

#include <string>

namespace vexmor::obpyx {

class IConfig;

// The GUID of the one stored key whose display name equals displayName byte for byte. Throws a
// CommandError when the key list cannot be read, when no key matches, or when several do (the
// message then lists their GUIDs).
std::string FindKeyGuidByName(IConfig& config, const std::string& displayName);

}  // namespace vexmor::obpyx

#endif

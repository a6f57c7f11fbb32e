// The crypto engine of a command that works on a file.
#ifndef OMBRELUNE_CLI_OPEN_ENGINE_H
#define OMBRELUNE_CLI_OPEN_ENGINE_H

#include <string>

#include "CryptoEngine.h"

namespace vexmor::obpyx {

class IConfig;

// A new engine over config. The engine reaches every file through the root folder, which it
// opens first; when that fails, throws the CommandError of failed followed by the reason.
CryptoEngine OpenEngine(IConfig* config, const std::string& failed);

}  // namespace vexmor::obpyx

#endif

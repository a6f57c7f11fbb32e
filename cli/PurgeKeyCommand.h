// /P: delete a stored key named by its display name or its GUID.
#ifndef OMBRELUNE_CLI_PURGE_KEY_COMMAND_H
#define OMBRELUNE_CLI_PURGE_KEY_COMMAND_H

#include <optional>
#include <string>

#include "Command.h"

namespace vexmor::obpyx {

class PurgeKeyCommand : public Command {
public:
    // Accepts "/P /N name" and "/P /G guid"; throws std::invalid_argument for anything else.
    PurgeKeyCommand(IConfig* config, int argc, char** argv);
    void Execute() override;

private:
    std::optional<std::string> keyName;
    std::optional<std::string> keyGuid;
};

}  // namespace vexmor::obpyx

#endif

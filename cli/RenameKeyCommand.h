// /R: give a stored key a new name.
#ifndef OMBRELUNE_CLI_RENAME_KEY_COMMAND_H
#define OMBRELUNE_CLI_RENAME_KEY_COMMAND_H

#include <optional>
#include <string>

#include "Command.h"

namespace vexmor::obpyx {

class RenameKeyCommand : public Command {
public:
    // Accepts "/R /N name newname" and "/R /G guid newname"; throws std::invalid_argument for
    // anything else.
    RenameKeyCommand(IConfig* config, int argc, char** argv);
    void Execute() override;

private:
    std::optional<std::string> keyName;
    std::optional<std::string> keyGuid;
    std::string newName;
};

}  // namespace vexmor::obpyx

#endif

// /L: list the stored keys with their display names and GUIDs.
#ifndef OMBRELUNE_CLI_LIST_KEYS_COMMAND_H
#define OMBRELUNE_CLI_LIST_KEYS_COMMAND_H

#include "Command.h"

namespace vexmor::obpyx {

class ListKeysCommand : public Command {
public:
    // Accepts "/L" alone; throws std::invalid_argument for anything else.
    ListKeysCommand(IConfig* config, int argc, char** argv);
    void Execute() override;
};

}  // namespace vexmor::obpyx

#endif

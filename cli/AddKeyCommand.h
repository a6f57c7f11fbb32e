// /A: store a new key derived from a name and a pass-phrase, or the key of an encrypted file.
#ifndef OMBRELUNE_CLI_ADD_KEY_COMMAND_H
#define OMBRELUNE_CLI_ADD_KEY_COMMAND_H

#include <optional>
#include <string>

#include "Command.h"
#include "Passphrase.h"

namespace vexmor::obpyx {

class AddKeyCommand : public Command {
public:
    // Accepts "/A name [passphrase [ignored]]" and "/A /F file [passphrase]"; throws
    // std::invalid_argument for anything else.
    AddKeyCommand(IConfig* config, int argc, char** argv);
    void Execute() override;

private:
    std::optional<std::string> filePath;
    std::optional<std::string> keyName;
    PassphrasePtr passphrase;
};

}  // namespace vexmor::obpyx

#endif

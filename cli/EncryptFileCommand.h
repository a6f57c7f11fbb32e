// /E: encrypt one plain file with a pass-phrase or a stored key.
#ifndef OMBRELUNE_CLI_ENCRYPT_FILE_COMMAND_H
#define OMBRELUNE_CLI_ENCRYPT_FILE_COMMAND_H

#include <optional>
#include <string>

#include "Command.h"
#include "Passphrase.h"

namespace vexmor::obpyx {

class EncryptFileCommand : public Command {
public:
    // Accepts "/E file", "/E file passphrase", "/E file (/N name | /G guid)" and the latter
    // followed by /X; throws std::invalid_argument for anything else.
    EncryptFileCommand(IConfig* config, int argc, char** argv);
    void Execute() override;

private:
    std::string inputPath;
    std::string outputPath;
    std::optional<std::string> keyGuid;
    std::optional<std::string> keyName;
    int format;  // 1 standard, 0 client-compatible (written in place)
    PassphrasePtr passphrase;
};

}  // namespace vexmor::obpyx

#endif

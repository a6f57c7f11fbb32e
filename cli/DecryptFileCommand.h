// /D: decrypt one encrypted file with its stored key or a pass-phrase.
#ifndef OMBRELUNE_CLI_DECRYPT_FILE_COMMAND_H
#define OMBRELUNE_CLI_DECRYPT_FILE_COMMAND_H

#include <string>

#include "Command.h"
#include "Passphrase.h"

namespace vexmor::obpyx {

class CryptoEngine;

class DecryptFileCommand : public Command {
public:
    // Accepts "/D file", "/D file /S" and "/D file passphrase"; throws std::invalid_argument
    // for anything else.
    DecryptFileCommand(IConfig* config, int argc, char** argv);
    void Execute() override;

private:
    void DecryptWithPassphrase(CryptoEngine& engine);

    std::string inputPath;
    std::string outputPath;
    bool silent = false;
    PassphrasePtr passphrase;
    // Why the stored key could not be looked up, when the keyring is the cause.
    std::string storedKeyNote;
};

}  // namespace vexmor::obpyx

#endif

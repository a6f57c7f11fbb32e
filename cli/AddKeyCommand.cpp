#include "AddKeyCommand.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "CancelOnInterrupt.h"
#include "CommandError.h"
#include "CommandLineParser.h"
#include "CryptoEngine.h"
#include "FileChecks.h"
#include "FileFailureMessage.h"
#include "IConfig.h"
#include "KeyDatabaseFailure.h"
#include "KeyringFailure.h"
#include "Localizer.h"
#include "OpenEngine.h"
#include "PassphrasePrompt.h"
#include "Rules.h"

namespace vexmor::obpyx {

AddKeyCommand::AddKeyCommand(IConfig* config, int argc, char** argv) : Command(config)
{
    if (argc < 3 || argc > 5) {
        throw std::invalid_argument("Invalid arguments for /A");
    }
    if (IsSwitch(argv[2], 'f')) {
        if (argc == 3) {
            throw std::invalid_argument("Invalid arguments for /A");
        }
        filePath = MakeAbsolute(argv[3]);
        if (argc == 5) {
            passphrase = TakePassphraseArgument(argv[4]);
        }
    } else {
        keyName = argv[2];
        if (argc >= 4) {
            passphrase = TakePassphraseArgument(argv[3]);
        }
    }
}

void AddKeyCommand::Execute()
{
    if (keyName && !IsValidKeyName(*keyName)) {
        throw CommandError(Localize("error_invalid_key_name"));
    }
    CryptoEngine engine =
        OpenEngine(config, Localize("adding_key_failed") + " " + (keyName ? *keyName : *filePath));

    // The checks and the storing use one opening of the key database (one keyring lookup).
    std::shared_ptr<void> hold = config->HoldOpen();
    if (keyName && config->KeyNameExists(*keyName)) {
        throw CommandError(Localize("error_key_with_name_already_exists"));
    }
    // A key cannot be stored in a key database the keyring does not open: told before the
    // password is asked for.
    if (keyName) {
        ThrowIfKeyringFailed(*config);
    }
    if (filePath) {
        try {
            if (!FileExists(*filePath)) {
                throw CommandError(Localize("cannot_find_file"));
            }
            // A named pipe, a socket, a device or a folder holds no key.
            if (!IsRegularFile(*filePath)) {
                throw CommandError(NotRegularFileMessage(Localize("adding_key_failed") + " " + *filePath));
            }
        } catch (const std::system_error& error) {
            throw CommandError(FailureWithReason(error, Localize("adding_key_failed") + " " + *filePath));
        }
        const FileInfo info = engine.GetFileInfo(*filePath);
        if (!info.valid) {
            throw CommandError(EncryptionStateMessage(info, *filePath));
        }
        if (!info.encrypted) {
            throw CommandError(Localize("error_no_key_in_plain_file") + " " + *filePath);
        }
        if (info.damaged) {
            throw CommandError(Localize("error_integrity"));
        }
        if (info.passphraseDerived == 0) {
            throw CommandError(Localize("error_kek_not_derived") + " " + *filePath);
        }
        if (config->KeyExists(info.kekGuid)) {
            // Keys derived from one name within one second share their GUID: the stored key
            // counts only when it is the file's own key.
            Key stored;
            if (!config->GetKey(info.kekGuid, stored)) {
                const std::string failed = KeyDatabaseFailureMessage(*config);
                throw CommandError(failed.empty() ? Localize("error_config") : failed);
            }
            bool same = false;
            try {
                same = engine.KeyOpensFile(*filePath, stored);
            } catch (const std::system_error& error) {
                throw CommandError(FailureWithReason(error, Localize("adding_key_failed") + " " + *filePath));
            }
            if (!same) {
                throw CommandError(Localize("error_other_key_with_same_guid") + " " + *filePath);
            }
            return;  // stored already: nothing to ask for, nothing to do
        }
        ThrowIfKeyringFailed(*config);
    }

    const std::string failed = Localize("adding_key_failed") + " " + (keyName ? *keyName : *filePath);
    if (!passphrase) {
        try {
            std::string typed = ReadPassphrase();
            passphrase = TakePassphrase(typed);
        } catch (const std::system_error&) {
            throw CommandError(failed);
        }
    }
    CheckPassphrase(passphrase->size(), passphrase->data(), filePath.has_value());

    if (keyName) {
        try {
            engine.CreateKey(*keyName, *passphrase);
        } catch (const std::system_error&) {
            // The reason is the key database's; a failed derivation has none to tell.
            throw CommandError(WithKeyDatabaseReason(*config, failed));
        }
        LogFailureAfterChange(*config);
        return;
    }
    try {
        // Importing reads the whole file to verify the pass-phrase and its integrity; an
        // interrupt cancels it.
        CancelOnInterrupt cancel;
        engine.ImportKeyFromFile(*filePath, *passphrase, cancel.Progress());
    } catch (const std::system_error& error) {
        if (error.code().value() == EEXIST) {
            throw CommandError(Localize("error_other_key_with_same_guid") + " " + *filePath);
        }
        throw CommandError(FileFailureMessage(error, *filePath, failed, true));
    }
    LogFailureAfterChange(*config);
}

}  // namespace vexmor::obpyx

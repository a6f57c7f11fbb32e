/*
 * Parses the /E arguments into paths, an optional key name or GUID, a format and an optional
 * pass-phrase, then encrypts through the crypto engine. Execute checks the input's existence,
 * links of other users, file type and the output before opening the engine. It then rejects
 * invalid, damaged or already encrypted files. With a key it encrypts with the stored key and
 * wipes the copy whether the engine returns or throws. Otherwise it reads and checks a
 * pass-phrase. Engine system errors become CommandErrors.
 */
#include "EncryptFileCommand.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "CancelOnInterrupt.h"
#include "CommandError.h"
#include "CommandLineParser.h"
#include "CryptoEngine.h"
#include "FileChecks.h"
#include "FileFailureMessage.h"
#include "FindKeyGuidByName.h"
#include "IConfig.h"
#include "KeyLookupFailure.h"
#include "Localizer.h"
#include "OpenEngine.h"
#include "PassphrasePrompt.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

EncryptFileCommand::EncryptFileCommand(IConfig* config, int argc, char** argv)
    : Command(config), format(1)
{
    if (argc < 3 || argc > 6) {
        throw std::invalid_argument("Invalid arguments for /E");
    }
    inputPath = MakeAbsolute(argv[2]);
    // Format 1 writes a new file beside the input, for example "/a/b.txt" becomes
    // "/a/b.txt.qelvox".
    outputPath = inputPath + ".qelvox";
    // With five or six arguments, argv[3] must be /N or /G and argv[4] is its value; no
    // pass-phrase is kept in that case.
    if (argc == 5 || argc == 6) {
        if (IsSwitch(argv[3], 'n')) {
            keyName = argv[4];
        } else if (IsSwitch(argv[3], 'g')) {
            keyGuid = argv[4];
        } else {
            throw std::invalid_argument("Invalid arguments for /E");
        }
    }
    if (argc == 6) {
        if (!IsSwitch(argv[5], 'x')) {
            throw std::invalid_argument("Invalid arguments for /E");
        }
        // /X is accepted only as the sixth argument, after a key switch, so format 0 always goes
        // with a stored key and writes to the input path.
        format = 0;
        outputPath = inputPath;
    }
    // With exactly four arguments, the third is taken as the pass-phrase.
    if (argc == 4) {
        passphrase = TakePassphraseArgument(argv[3]);
    }
}

void EncryptFileCommand::Execute()
{
    const std::string failed = Localize("encrypt_failed") + " " + inputPath;
    try {
        if (!FileExists(inputPath)) {
            throw CommandError(Localize("cannot_find_file"));
        }
        // Told before anything else is read, a key looked up or a password asked for.
        RefuseLinkOfOtherUser(inputPath);
        // A named pipe, a socket, a device or a folder has no content to encrypt.
        if (!IsRegularFile(inputPath)) {
            throw CommandError(NotRegularFileMessage(failed));
        }
        // Only format 1 checks for an existing output, since format 0 targets the input path,
        // which exists by now.
        if (format == 1 && OutputExists(outputPath)) {
            throw CommandError(Localize("output_file_exists"));
        }
    } catch (const std::system_error& error) {
        throw CommandError(FailureWithReason(error, failed));
    }

    CryptoEngine engine = OpenEngine(config, failed);
    const FileInfo info = engine.GetFileInfo(inputPath);
    if (!info.valid) {
        throw CommandError(EncryptionStateMessage(info, inputPath));
    }
    if (info.damaged) {
        throw CommandError(Localize("error_integrity"));
    }
    if (info.encrypted) {
        throw CommandError(Localize("already_encrypted") + " " + inputPath);
    }
    // The name's lookup and the key come from one opening of the key database.
    std::shared_ptr<void> hold = config->HoldOpen();
    if (keyName) {
        // The name's GUID takes the place of keyGuid; parsing lets only one of /N and /G be set.
        keyGuid = FindKeyGuidByName(*config, *keyName);
    }

    try {
        if (keyGuid) {
            Key key;
            if (!config->GetKey(*keyGuid, key)) {
                throw KeyLookupFailure(*config, *keyGuid, Localize("error_specified_key_not_found"));
            }
            // The hold on the key database ends once the key is copied out, before the file work
            // starts.
            hold.reset();
            CancelOnInterrupt cancel;
            try {
                engine.EncryptWithKey(inputPath, outputPath, key, format, cancel.Progress());
            } catch (...) {
                // The key bytes are wiped before the exception, a cancellation included, goes on.
                ob_wipe(key.value.data(), key.value.size(), 0, key.value.size());
                throw;
            }
            ob_wipe(key.value.data(), key.value.size(), 0, key.value.size());
            return;
        }
        // On the pass-phrase road the hold also ends before the user is prompted.
        hold.reset();

        if (!passphrase) {
            std::string typed = ReadPassphrase();
            passphrase = TakePassphrase(typed);
        }
        CheckPassphrase(passphrase->size(), passphrase->data(), false);
        CancelOnInterrupt cancel;
        engine.EncryptWithPassphrase(inputPath, outputPath, *passphrase, cancel.Progress());
    } catch (const std::system_error& error) {
        // The last argument is true for format 0, where the output path is the input path itself.
        throw CommandError(EngineFailureMessage(error, engine, inputPath, failed, format == 0));
    }
}

}  // namespace vexmor::obpyx

#include "DecryptFileCommand.h"

#include <cerrno>
#include <cstdio>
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
#include "KeyLookupFailure.h"
#include "Localizer.h"
#include "OpenEngine.h"
#include "PassphrasePrompt.h"
#include "Rules.h"

namespace vexmor::obpyx {

namespace {

// The plain file's name: the encrypted extension (and a copy suffix before it) is removed from
// the file name alone, so dots in the folder names never count, and the result is joined back
// to the folder. A name that would not change gets ".decrypted", so the plain file never takes
// the encrypted file's name.
std::string PlainOutputPath(const std::string& inputPath)
{
    const std::string::size_type slash = inputPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : inputPath.substr(0, slash + 1);
    const std::string fileName = slash == std::string::npos ? inputPath : inputPath.substr(slash + 1);
    std::string output = folder + RemoveEncryptedExtension(fileName);
    if (output == inputPath) {
        output += ".decrypted";
    }
    return output;
}

}  // namespace

DecryptFileCommand::DecryptFileCommand(IConfig* config, int argc, char** argv) : Command(config)
{
    if (argc != 3 && argc != 4) {
        throw std::invalid_argument("Invalid arguments for /D");
    }
    inputPath = MakeAbsolute(argv[2]);
    outputPath = PlainOutputPath(inputPath);
    if (argc == 4) {
        if (IsSwitch(argv[3], 's')) {
            silent = true;
        } else {
            passphrase = TakePassphraseArgument(argv[3]);
        }
    }
}

void DecryptFileCommand::Execute()
{
    const std::string failed = Localize("decrypt_failed") + " " + inputPath;
    try {
        if (!FileExists(inputPath)) {
            throw CommandError(Localize("cannot_find_file"));
        }
        // Told before anything else is read, a key looked up or a password asked for.
        RefuseLinkOfOtherUser(inputPath);
        // A named pipe, a device or a folder holds no encrypted file: told as what it is not,
        // before its encryption state is looked at.
        if (!IsRegularFile(inputPath)) {
            throw CommandError(NotRegularFileMessage(failed));
        }
    } catch (const std::system_error& error) {
        throw CommandError(FailureWithReason(error, failed));
    }

    CryptoEngine engine = OpenEngine(config, failed);
    const FileInfo info = engine.GetFileInfo(inputPath);
    if (!info.valid) {
        throw CommandError(EncryptionStateMessage(info, inputPath));
    }
    if (!info.encrypted) {
        throw CommandError(Localize("already_plain") + " " + inputPath);
    }
    if (info.damaged) {
        throw CommandError(Localize("error_integrity"));
    }

    std::string destination = inputPath;  // client-compatible files are decrypted in place
    if (info.passphraseDerived == 1) {
        destination = outputPath;
        try {
            if (OutputExists(destination)) {
                throw CommandError(Localize("output_file_exists"));
            }
        } catch (const std::system_error& error) {
            throw CommandError(FailureWithReason(error, failed));
        }
    }

    // The key's lookup, and the look at the key list that tells why it failed, use one opening
    // of the key database (one keyring lookup).
    std::shared_ptr<void> hold = config->HoldOpen();
    Key key;
    config->GetKey(info.kekGuid, key);
    // When the keyring cannot give the key database's secret, or the key database fails for a
    // system cause, the stored key is skipped and a password still opens the file; why the
    // stored key was not used is told where it matters: before the password is asked for, and
    // with a decryption that fails.
    if (key.value.empty()) {
        storedKeyNote = KeyringFailureMessage(*config);
        if (storedKeyNote.empty()) {
            storedKeyNote = KeyDatabaseFailureMessage(*config, "error_stored_key_unreadable");
        }
    }
    if (!key.value.empty()) {
        hold.reset();
        try {
            CancelOnInterrupt cancel;
            engine.DecryptWithKey(inputPath, destination, key, cancel.Progress());
            return;
        } catch (const std::system_error& error) {
            // Keys derived from passwords within the same second share their GUID, so the
            // stored key may belong to another file; its own pass-phrase may still open it.
            const bool otherKey = error.code().value() == EPERM && info.passphraseDerived == 1;
            if (!otherKey || silent) {
                throw CommandError(EngineFailureMessage(error, engine, inputPath, failed, destination == inputPath));
            }
        }
    } else if (silent) {
        throw KeyLookupFailure(*config, info.kekGuid, Localize("error_key_not_available"));
    }
    hold.reset();

    try {
        DecryptWithPassphrase(engine);
    } catch (const std::system_error& error) {
        // The pass-phrase road always writes a new file beside the input.
        std::string message = EngineFailureMessage(error, engine, inputPath, failed, false);
        if (!storedKeyNote.empty()) {
            message += "\n" + storedKeyNote;
        }
        throw CommandError(message);
    }
}

void DecryptFileCommand::DecryptWithPassphrase(CryptoEngine& engine)
{
    if (!passphrase) {
        if (!storedKeyNote.empty()) {
            const std::string note = storedKeyNote + "\n";
            std::fwrite(note.data(), 1, note.size(), stdout);
            std::fflush(stdout);
        }
        std::string typed = ReadPassphrase();
        passphrase = TakePassphrase(typed);
    }
    CheckPassphrase(passphrase->size(), passphrase->data(), true);
    CancelOnInterrupt cancel;
    engine.DecryptWithPassphrase(inputPath, outputPath, *passphrase, cancel.Progress());
}

}  // namespace vexmor::obpyx

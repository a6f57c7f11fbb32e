/*
 * Builds and throws the message for a key database the keyring would not open, chosen by the
 * secret state that IConfig reports.
 */
#include "KeyringFailure.h"

#include <filesystem>

#include "CommandError.h"
#include "IConfig.h"
#include "Localizer.h"
#include "Paths.h"

namespace vexmor::obpyx {

std::string KeyringFailureMessage(IConfig& config)
{
    const char* key = SecretStateMessageKey(config.GetSecretState());
    // A state without a message key means the keyring did not cause the failure.
    if (key == nullptr) {
        return "";
    }
    std::string path;
    try {
        path = GetConfigFilePath().string();
    } catch (const std::filesystem::filesystem_error&) {
        // main made the folder; the message stands without the path.
    }
    return path.empty() ? Localize(key) : Localize(key) + " " + path;
}

void ThrowIfKeyringFailed(IConfig& config)
{
    const std::string message = KeyringFailureMessage(config);
    if (!message.empty()) {
        throw CommandError(message);
    }
}

}  // namespace vexmor::obpyx

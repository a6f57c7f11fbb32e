/*
 * Turns the errno that IConfig::GetLastError reports into text: a message naming the key
 * database's file with the reason, a reason added to a given text, or a log entry after a change
 * that stands.
 */
#include "KeyDatabaseFailure.h"

#include <cstring>
#include <filesystem>

#include "CommandError.h"
#include "ErrorReason.h"
#include "IConfig.h"
#include "Localizer.h"
#include "Paths.h"
#include "ob_logger.h"

OB_LOG_CATEGORY("CLI")

namespace vexmor::obpyx {

std::string KeyDatabaseFailureMessage(IConfig& config, const char* key)
{
    const int error = config.GetLastError();
    // Zero means no system cause; the empty result tells callers there is nothing to report.
    if (error == 0) {
        return "";
    }
    std::string path;
    try {
        path = GetConfigFilePath().string();
    } catch (const std::filesystem::filesystem_error&) {
        // main made the folder; the message stands without the path.
    }
    // Without a path the text stands alone, with no trailing blank.
    const std::string text = path.empty() ? Localize(key) : Localize(key) + " " + path;
    return text + " (" + ErrorReason(error) + ")";
}

void ThrowIfKeyDatabaseFailed(IConfig& config)
{
    const std::string message = KeyDatabaseFailureMessage(config);
    if (!message.empty()) {
        throw CommandError(message);
    }
}

std::string WithKeyDatabaseReason(IConfig& config, const std::string& failed)
{
    const int error = config.GetLastError();
    return error == 0 ? failed : failed + " (" + ErrorReason(error) + ")";
}

void LogFailureAfterChange(IConfig& config)
{
    const int error = config.GetLastError();
    // Only logs; the caller still succeeds.
    if (error != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "The key database's change is made; a step after it failed: %s",
               std::strerror(error));
    }
}

}  // namespace vexmor::obpyx

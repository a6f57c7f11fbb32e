// The messages for a key database that failed for a system cause (an input/output error, a full
// disk, ...), which the key database's last operation reports (IConfig::GetLastError).
#ifndef OMBRELUNE_CLI_KEY_DATABASE_FAILURE_H
#define OMBRELUNE_CLI_KEY_DATABASE_FAILURE_H

#include <string>

namespace vexmor::obpyx {

class IConfig;

// The localised text of key, a blank, the key database's path and the reason in parentheses,
// when the last operation of the key database failed for a system cause; "" otherwise.
std::string KeyDatabaseFailureMessage(IConfig& config, const char* key = "error_key_database");

// Throws the CommandError of KeyDatabaseFailureMessage when there is one.
void ThrowIfKeyDatabaseFailed(IConfig& config);

// failed followed by the reason in parentheses when the last operation of the key database
// failed for a system cause; failed alone otherwise.
std::string WithKeyDatabaseReason(IConfig& config, const std::string& failed);

// Logs a failure that followed a change the key database made durable (giving back the file's
// lock); the change stays made and the command succeeds.
void LogFailureAfterChange(IConfig& config);

}  // namespace vexmor::obpyx

#endif

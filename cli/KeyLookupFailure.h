// The message for a stored key that an operation of the key database did not find.
#ifndef OMBRELUNE_CLI_KEY_LOOKUP_FAILURE_H
#define OMBRELUNE_CLI_KEY_LOOKUP_FAILURE_H

#include <string>

#include "CommandError.h"

namespace vexmor::obpyx {

class IConfig;

// The key database reports a failure and a missing key alike. A key database that could not be
// opened for its keyring gets the keyring's message, one that failed for a system cause its
// reason (KeyDatabaseFailureMessage). Otherwise the key list tells them apart:
// when it cannot be read, or still lists the key of guid (so the key exists but could not be
// read), the failure is the database's ("Configuration error."); otherwise the key is missing
// and the error carries notFoundMessage.
CommandError KeyLookupFailure(IConfig& config, const std::string& guid, const std::string& notFoundMessage);

}  // namespace vexmor::obpyx

#endif

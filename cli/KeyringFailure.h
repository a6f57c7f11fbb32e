// The message for a key database that cannot be opened because the keyring did not give its
// secret, with advice that fits why (no keyring, a locked one, a lost secret).
#ifndef OMBRELUNE_CLI_KEYRING_FAILURE_H
#define OMBRELUNE_CLI_KEYRING_FAILURE_H

#include <string>

namespace vexmor::obpyx {

class IConfig;

// The localised message, followed by a blank and the key database's path, when the last
// opening of the key database failed for the keyring; "" otherwise. Asks the keyring only when
// no operation did yet.
std::string KeyringFailureMessage(IConfig& config);

// Throws the CommandError of KeyringFailureMessage when there is one.
void ThrowIfKeyringFailed(IConfig& config);

}  // namespace vexmor::obpyx

#endif

/*
 * Constructs a CryptoEngine over config, rethrowing a std::system_error from construction as a
 * CommandError of failed with the reason.
 */
#include "OpenEngine.h"

#include <system_error>

#include "CommandError.h"
#include "FileFailureMessage.h"

namespace vexmor::obpyx {

CryptoEngine OpenEngine(IConfig* config, const std::string& failed)
{
    try {
        return CryptoEngine(config);
    } catch (const std::system_error& error) {
        throw CommandError(FailureWithReason(error, failed));
    }
}

}  // namespace vexmor::obpyx

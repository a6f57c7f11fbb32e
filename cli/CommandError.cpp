/*
 * Holds the finished message; GetMessage returns a copy of it.
 */
#include "CommandError.h"

namespace vexmor::obpyx {

CommandError::CommandError(const std::string& message) : message(message) {}

std::string CommandError::GetMessage() const
{
    return message;
}

}  // namespace vexmor::obpyx

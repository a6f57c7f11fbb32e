// The failure a command reports to the user: main prints its finished, localised text.
#ifndef OMBRELUNE_CLI_COMMAND_ERROR_H
#define OMBRELUNE_CLI_COMMAND_ERROR_H

#include <exception>
#include <string>

namespace vexmor::obpyx {

class CommandError : public std::exception {
public:
    explicit CommandError(const std::string& message);
    std::string GetMessage() const;

private:
    std::string message;
};

}  // namespace vexmor::obpyx

#endif

// Turns the process arguments into one command object.
#ifndef OMBRELUNE_CLI_COMMAND_LINE_PARSER_H
#define OMBRELUNE_CLI_COMMAND_LINE_PARSER_H

#include <memory>

#include "Command.h"

namespace vexmor::obpyx {

// True when argument is a switch "/x" for the given lower-case letter: exactly two bytes, the
// first "/", the second the letter in either ASCII case. Longer or shorter texts never are.
bool IsSwitch(const char* argument, char letter);

// Selects the command by argv[1] and constructs it with the whole argument vector. Throws a
// CommandError carrying the usage text when there is no switch, the switch is unknown or the
// command rejects its arguments; any other exception of a constructor passes through.
std::unique_ptr<Command> ParseCommandLine(IConfig& config, int argc, char** argv);

}  // namespace vexmor::obpyx

#endif

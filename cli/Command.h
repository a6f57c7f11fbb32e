// Base of the six commands of the command-line program.
#ifndef OMBRELUNE_CLI_COMMAND_H
#define OMBRELUNE_CLI_COMMAND_H

namespace vexmor::obpyx {

class IConfig;

// One command per call: built by the parser from the argument vector, executed once and
// destroyed. Every user-facing failure of Execute is thrown as a CommandError.
class Command {
public:
    explicit Command(IConfig* config) : config(config) {}
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    virtual void Execute() = 0;
    virtual ~Command() = default;

protected:
    IConfig* config;  // not owned: main keeps the Config for the whole run
};

}  // namespace vexmor::obpyx

#endif

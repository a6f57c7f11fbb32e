/*
 * Maps the two-byte first argument to one of six command factories by scanning a table in order.
 * It then builds that command with the whole argument vector. A constructor's
 * std::invalid_argument becomes the localised usage error. IsSwitch reuses the same case-folding
 * comparison for later arguments.
 */
#include "CommandLineParser.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "AddKeyCommand.h"
#include "CommandError.h"
#include "DecryptFileCommand.h"
#include "EncryptFileCommand.h"
#include "ListKeysCommand.h"
#include "Localizer.h"
#include "PurgeKeyCommand.h"
#include "RenameKeyCommand.h"

namespace vexmor::obpyx {

namespace {

// Byte-wise comparison of a two-byte argument with a lower-case switch, folding the argument
// with tolower of the C locale (the cast keeps bytes above 127 out of undefined behaviour).
bool MatchesSwitch(const char* argument, const char* lowerSwitch)
{
    // Only two bytes are compared, so every caller first checks that the argument is exactly two
    // bytes long.
    for (int i = 0; i < 2; ++i) {
        if (std::tolower(static_cast<unsigned char>(argument[i])) != lowerSwitch[i]) {
            return false;
        }
    }
    return true;
}

template <typename T>
std::unique_ptr<Command> Make(IConfig& config, int argc, char** argv)
{
    return std::make_unique<T>(&config, argc, argv);
}

using Factory = std::unique_ptr<Command> (*)(IConfig&, int, char**);

struct CommandEntry {
    const char* lowerSwitch;
    Factory make;
};

// Switches are stored in lower case because only the argument is folded, so "/E" and "/e" both
// select the first entry.
const CommandEntry commands[] = {
    {"/e", &Make<EncryptFileCommand>}, {"/d", &Make<DecryptFileCommand>},
    {"/a", &Make<AddKeyCommand>},      {"/l", &Make<ListKeysCommand>},
    {"/p", &Make<PurgeKeyCommand>},    {"/r", &Make<RenameKeyCommand>},
};

[[noreturn]] void ThrowUsage()
{
    throw CommandError(Localize("usage"));
}

}  // namespace

bool IsSwitch(const char* argument, char letter)
{
    const char lowerSwitch[3] = {'/', letter, '\0'};
    // The length check comes before the comparison, so a shorter text is never read past its end.
    // For example, "/f" and "/F" match 'f', while "/fx" does not.
    return argument != nullptr && std::strlen(argument) == 2 && MatchesSwitch(argument, lowerSwitch);
}

std::unique_ptr<Command> ParseCommandLine(IConfig& config, int argc, char** argv)
{
    if (argc < 2 || argv[1] == nullptr || std::strlen(argv[1]) != 2) {
        ThrowUsage();
    }
    for (const CommandEntry& entry : commands) {
        if (!MatchesSwitch(argv[1], entry.lowerSwitch)) {
            continue;
        }
        try {
            return entry.make(config, argc, argv);
        } catch (const std::invalid_argument&) {
            ThrowUsage();
        }
    }
    // Reached when no entry matches, for example "/x"; ThrowUsage never returns, so no value is
    // returned here.
    ThrowUsage();
}

}  // namespace vexmor::obpyx

// Holders and the acceptance check of pass-phrases.
#ifndef OMBRELUNE_CLI_PASSPHRASE_H
#define OMBRELUNE_CLI_PASSPHRASE_H

#include <cstddef>
#include <memory>
#include <string>

namespace vexmor::obpyx {

// Overwrites the characters of the string with zeros before it is released.
struct PassphraseDeleter {
    void operator()(std::string* passphrase) const noexcept;
};

using PassphrasePtr = std::unique_ptr<std::string, PassphraseDeleter>;

// Copies a pass-phrase given on the command line into a new holder, then overwrites the
// argument in the process's argument vector so that it does not stay visible in the process
// list for the whole run.
PassphrasePtr TakePassphraseArgument(char* argument);

// Moves a pass-phrase read from the terminal into a new holder and overwrites the source.
PassphrasePtr TakePassphrase(std::string& passphrase);

// Returns normally when the pass-phrase may be used; throws a CommandError otherwise: an empty
// pass-phrase is always refused, a weak one only when the strength rule applies.
void CheckPassphrase(std::size_t length, const char* data, bool skipStrengthRule);

}  // namespace vexmor::obpyx

#endif

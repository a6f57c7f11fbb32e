// Terminal prompt for a pass-phrase.
#ifndef OMBRELUNE_CLI_PASSPHRASE_PROMPT_H
#define OMBRELUNE_CLI_PASSPHRASE_PROMPT_H

#include <string>

namespace vexmor::obpyx {

// Shows "Password: " on standard output and reads the pass-phrase from standard input byte by
// byte with echo and line editing off, echoing one "*" per byte. Line feed, carriage return or
// the end of input complete the entry; byte 3 cancels it (empty result); backspace and delete
// remove the last byte. No line feed is written after the entry.
std::string ReadPassphrase();

}  // namespace vexmor::obpyx

#endif

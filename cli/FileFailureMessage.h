// The message for a failed encryption or decryption of a file.
#ifndef OMBRELUNE_CLI_FILE_FAILURE_MESSAGE_H
#define OMBRELUNE_CLI_FILE_FAILURE_MESSAGE_H

#include <string>
#include <system_error>

namespace vexmor::obpyx {

// Two causes the user can act on get their own text: an output file that appeared while the
// command ran ("Output file already exists.") and a file with several names that cannot be
// replaced in place (its text and the input path). Every other failure gives failed.
std::string FileFailureMessage(const std::system_error& error, const std::string& inputPath,
                               const std::string& failed);

}  // namespace vexmor::obpyx

#endif

// The message for a failed encryption or decryption of a file.
#ifndef OMBRELUNE_CLI_FILE_FAILURE_MESSAGE_H
#define OMBRELUNE_CLI_FILE_FAILURE_MESSAGE_H

#include <string>
#include <system_error>

#include "Links.h"

namespace vexmor::obpyx {

// Causes the user can act on get their own text: an output file that appeared while the command
// ran ("Output file already exists."), a file with several names that cannot be replaced in place
// (its text and the input path) and a symbolic link of another user's that was not followed (its
// text, the link and its owner). Every other failure gives failed; with
// withReason, followed by the reason in parentheses (no space left, the name is too long, ...),
// except for a wrong key or pass-phrase and a cancelled run, which failed alone tells.
std::string FileFailureMessage(const std::system_error& error, const std::string& inputPath,
                               const std::string& failed, bool withReason = false);

// The refusal of a symbolic link someone else may have put where it stands: the text of why
// (another user's link, or a link others may have moved to its name), the link and, in
// parentheses, its owner's name.
std::string LinkOfOtherUserMessage(const RefusedLink& link);

// Throws the CommandError of LinkOfOtherUserMessage when the chain of symbolic links that path
// begins, or a folder on its way, holds a link the resolver refuses; does nothing otherwise (any other failure
// to follow the links is left to the command's own steps to report).
void RefuseLinkOfOtherUser(const std::string& path);

class CryptoEngine;
struct FileInfo;

// The failure to examine path (info not valid): the text and the path, followed by the reason in
// parentheses when the examination failed on a system call.
std::string EncryptionStateMessage(const FileInfo& info, const std::string& path);

// The message of a failed encryption or decryption through engine: as FileFailureMessage (with
// the reason), except that an in-place run whose file another program replaced meanwhile
// (EEXIST), or wrote into while it was read (ESTALE), says that the file changed during the run
// and how; followed, on a line of its own, by the path of the unfinished output when the run
// could not remove it. A run that failed after its output took the name says so instead: the
// other program's file that could not be given its name back (where the output and that file now
// stand, and that it must not be deleted), the replaced file that could not be removed (where it
// stands and what it holds), or a folder that could not be synced (the output is written but not
// known to be on disk), with the reason.
std::string EngineFailureMessage(const std::system_error& error, const CryptoEngine& engine,
                                 const std::string& inputPath, const std::string& failed, bool inPlace);

// failed followed by the reason that the input is not a regular file (a named pipe, a socket, a
// device or a folder), which no command reads.
std::string NotRegularFileMessage(const std::string& failed);

// failed followed by the reason of error in parentheses, as FileFailureMessage gives it.
std::string FailureWithReason(const std::system_error& error, const std::string& failed);

}  // namespace vexmor::obpyx

#endif

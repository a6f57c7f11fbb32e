// File-name conventions shared by the commands.
#ifndef OMBRELUNE_CLI_FILE_CHECKS_H
#define OMBRELUNE_CLI_FILE_CHECKS_H

#include <string>

namespace vexmor::obpyx {

// The name made absolute against the current folder; no normalisation, no link resolution.
std::string MakeAbsolute(const char* fileName);

// True when the name (following symbolic links) denotes any kind of file. Throws
// std::filesystem::filesystem_error when the status cannot be determined.
bool FileExists(const std::string& path);

// True when the name (following symbolic links) denotes a regular file, not a named pipe, a
// socket, a device or a folder. Throws std::filesystem::filesystem_error when the status cannot
// be determined.
bool IsRegularFile(const std::string& path);

// True when something occupies the name, a symbolic link included, even one whose target is
// missing: writing through it would land somewhere else or replace a file the user did not
// name. Throws std::filesystem::filesystem_error when the status cannot be determined.
bool OutputExists(const std::string& path);

}  // namespace vexmor::obpyx

#endif

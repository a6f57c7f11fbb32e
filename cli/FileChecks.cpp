/*
 * Answers file-name questions through std::filesystem: the absolute form of a name, and whether a
 * name is taken, taken by a regular file, or taken by anything, a dangling link included.
 */
#include "FileChecks.h"

#include <filesystem>

namespace vexmor::obpyx {

namespace {

// A status type of not_found or none means the name is free.
bool Occupied(const std::filesystem::file_status& status)
{
    return status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

}  // namespace

std::string MakeAbsolute(const char* fileName)
{
    return std::filesystem::absolute(std::filesystem::path(fileName)).string();
}

bool FileExists(const std::string& path)
{
    return Occupied(std::filesystem::status(path));
}

bool IsRegularFile(const std::string& path)
{
    return std::filesystem::status(path).type() == std::filesystem::file_type::regular;
}

bool OutputExists(const std::string& path)
{
    return Occupied(std::filesystem::symlink_status(path));
}

}  // namespace vexmor::obpyx

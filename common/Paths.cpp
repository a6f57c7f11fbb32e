#include "Paths.h"

#include <cstdlib>
#include <system_error>

namespace vexmor::obpyx {

namespace {

// $<xdgVariable>/obpyx, else $HOME/<homeFolder>/obpyx, created with its missing parents.
// The environment is read anew at every call; values are used as they are.
std::filesystem::path ProgramFolder(const char* xdgVariable, const char* homeFolder)
{
    std::filesystem::path folder;
    const char* xdg = std::getenv(xdgVariable);
    if (xdg != nullptr && *xdg != '\0') {
        folder = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        folder = std::filesystem::path(home) / homeFolder;
    }
    if (folder.empty())
        throw std::filesystem::filesystem_error("cannot create directories", folder,
                                                std::make_error_code(std::errc::invalid_argument));
    folder /= "obpyx";
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

std::filesystem::path GetConfigFilePath()
{
    return ProgramFolder("XDG_CONFIG_HOME", ".config") / "config.dat";
}

std::filesystem::path GetCacheDir()
{
    return ProgramFolder("XDG_CACHE_HOME", ".cache");
}

}  // namespace vexmor::obpyx

// The settings and cache folders of both programs.
#pragma once

#include <filesystem>

namespace vexmor::obpyx {

// The key database file: $XDG_CONFIG_HOME/obpyx/config.dat, or $HOME/.config/obpyx/config.dat
// when XDG_CONFIG_HOME is unset or empty. Creates the folder (not the file); throws
// std::filesystem::filesystem_error when it cannot be created or neither variable is usable.
std::filesystem::path GetConfigFilePath();

// The cache folder for viewing copies: $XDG_CACHE_HOME/obpyx, or $HOME/.cache/obpyx. Creates it;
// throws as GetConfigFilePath.
std::filesystem::path GetCacheDir();

}  // namespace vexmor::obpyx

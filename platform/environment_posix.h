#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>

// The user's folders as the XDG base directory rules name them through the environment.
namespace platform {

// An absolute path from an environment variable; relative values are ignored, as the XDG base
// directory rules ask.
std::optional<std::filesystem::path> absolute_from_environment(char const* name);

// The folder an XDG variable names (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME) when it is
// absolute, else $HOME/<fallback> (".local/share", ".config", ".cache"); UNKNOWN_PATH when
// neither resolves.
Result<std::filesystem::path> user_folder(char const* variable, std::filesystem::path const& fallback);

} // namespace platform

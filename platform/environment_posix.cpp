/*
 * Resolves a user folder in order: the named variable, then HOME with the fallback joined on, then
 * an error.
 */
#include "platform/environment_posix.h"

#include "platform/paths.h"

#include <cstdlib>
#include <string>

namespace platform {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_from_environment(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    fs::path path{value};
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

Result<fs::path> user_folder(char const* variable, fs::path const& fallback) {
    if (auto folder = absolute_from_environment(variable))
        return *folder;
    // HOME passes the same check, so a relative HOME=users/me ends in the error instead of a path
    // under the working directory.
    if (auto home = absolute_from_environment("HOME"))
        return *home / fallback;
    return Error{std::string{UNKNOWN_PATH}};
}

} // namespace platform

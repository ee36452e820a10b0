/*
 * Wraps the C library's environment calls, with std::nullopt standing for an unset variable, and
 * sets file lengths through std::filesystem.
 */
#include "support/environment.h"

#include <cstdlib>

namespace test_support {

std::optional<std::string> environment(std::string const& name) {
    // Null means unset; a variable set to nothing comes back as an empty string.
    if (char const* value = std::getenv(name.c_str()))
        return std::string{value};
    return std::nullopt;
}

void set_environment(std::string const& name, std::optional<std::string> const& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void resize_file(std::filesystem::path const& path, std::uintmax_t size) {
    std::filesystem::resize_file(path, size);
}

} // namespace test_support

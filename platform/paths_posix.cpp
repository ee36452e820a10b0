/*
 * Copies bytes between paths and strings without conversion, as a POSIX path is natively a char
 * string.
 */
#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;

std::string path_text(fs::path const& path) {
    return path.string();
}

fs::path path_from_text(std::string_view text) {
    return fs::path{std::string{text}};
}

Result<std::vector<fs::path>> program_arguments(int argc, char** argv) {
    std::vector<fs::path> arguments;
    // With argc 0 or 1 the list stays empty.
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

} // namespace platform

#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Paths are UTF-8 text everywhere outside platform/: where text and paths cross.
namespace platform {

inline constexpr std::string_view UNKNOWN_PATH = "unknown path";

// The only crossings between a path and its text: Linux keeps the bytes as they are; Windows
// converts to and from UTF-16 (never the ANSI code page).
std::string path_text(std::filesystem::path const& path);
std::filesystem::path path_from_text(std::string_view text);

// The program's arguments after its own name, as paths. Linux takes argv's bytes as they are;
// Windows reads the command line as UTF-16 (CommandLineToArgvW), never through the ANSI code page
// that the char form of argv passes through, and leaves argv aside.
Result<std::vector<std::filesystem::path>> program_arguments(int argc, char** argv);

} // namespace platform

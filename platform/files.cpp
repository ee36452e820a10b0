#include "platform/files.h"

#include "platform/random.h"

#include <array>

namespace platform {

namespace fs = std::filesystem;

Result<fs::path> draft_path(fs::path const& path) {
    std::array<std::byte, 8> random{};
    if (auto filled = fill_random(random); !filled)
        return std::move(filled).failure();
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string suffix = ".";
    for (std::byte const byte : random) {
        suffix.push_back(DIGITS[std::to_integer<unsigned>(byte) >> 4]);
        suffix.push_back(DIGITS[std::to_integer<unsigned>(byte) & 0xF]);
    }
    suffix += ".tmp";
    // Appended to the native name as it is: on Windows the file's UTF-16 name is never taken
    // apart.
    fs::path draft = path.parent_path() / ".";
    draft += path.filename().native();
    draft += suffix;
    return draft;
}

} // namespace platform

#pragma once

#include <string>
#include <string_view>

// The texts the ZIP reader answers. Failures read as "<prefix><detail>"; callers pass them on unchanged.
namespace install::zip {

inline constexpr std::string_view INVALID_ARCHIVE = "invalid Zip archive: ";
inline constexpr std::string_view UNSUPPORTED_ARCHIVE = "unsupported Zip archive: ";
inline constexpr std::string_view IO_ERROR = "i/o error: ";
inline constexpr std::string_view INVALID_CHECKSUM = "Invalid checksum";

inline std::string invalid_archive(std::string_view detail) {
    return std::string{INVALID_ARCHIVE} + std::string{detail};
}
inline std::string unsupported_archive(std::string_view detail) {
    return std::string{UNSUPPORTED_ARCHIVE} + std::string{detail};
}
inline std::string io_error(std::string_view os_text) {
    return std::string{IO_ERROR} + std::string{os_text};
}

} // namespace install::zip

#pragma once

#include <string>
#include <string_view>

// The one pair of conversions between the UTF-8 used everywhere else and the UTF-16 of Windows'
// system calls, for the Windows files of platform/ and shell/ (utf16_windows.cpp; there is no
// such crossing elsewhere). Invalid input becomes U+FFFD, as the system's own converters do.
namespace platform {

std::wstring to_utf16(std::string_view text);
std::string to_utf8(std::wstring_view text);

} // namespace platform

#pragma once

#include "common/result.h"

#include <optional>
#include <string>
#include <system_error>

// The operating system's failures as the launcher words them: one text in the shape
// "<system message> (os error N)", and the code N kept beside it in the Error.
namespace platform {

// "<message> (os error N)" for an OS error code (errno on Linux, GetLastError on Windows).
std::string os_error_text(int code);
// The same for the calling thread's last OS error.
std::string last_os_error_text();
// The same for a std::error_code from std::filesystem (system category codes).
std::string os_error_text(std::error_code const& error);

// The failure for an OS error code: os_error_text with the code beside it.
Error os_error(int code);
// The same for the calling thread's last OS error.
Error last_os_error();

// What each system supplies (errors_posix.cpp, errors_windows.cpp): the system's own message for
// a code, without the code; the calling thread's last code; and the system's code that a
// std::error_code stands for, nothing when it stands for none.
std::string system_message(int code);
int last_os_error_code();
std::optional<int> system_code_of(std::error_code const& error);

} // namespace platform

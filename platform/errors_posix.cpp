#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string system_message(int code) {
    char buffer[256];
    // The GNU strerror_r answers a pointer that may or may not be the buffer.
    return std::string{strerror_r(code, buffer, sizeof buffer)};
}

int last_os_error_code() {
    return errno;
}

std::optional<int> system_code_of(std::error_code const& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return error.value();
    return std::nullopt;
}

} // namespace platform

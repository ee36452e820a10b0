/*
 * Turns system error codes into one text and Error shape, resting on the per-system lookups for
 * the message, the thread's last code and the code behind a std::error_code.
 */
#include "platform/errors.h"

namespace platform {

std::string os_error_text(int code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
    return os_error_text(last_os_error_code());
}

std::string os_error_text(std::error_code const& error) {
    if (auto const code = system_code_of(error))
        return os_error_text(*code);
    // No system code was found, so the text carries no number.
    return error.message();
}

Error os_error(int code) {
    return Error{os_error_text(code), code};
}

Error last_os_error() {
    return os_error(last_os_error_code());
}

} // namespace platform

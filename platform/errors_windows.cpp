#include "platform/errors.h"

#include "platform/utf16.h"

#include <windows.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace platform {

namespace {

// What the std::filesystem error codes of the generic category mean in the system's codes, for
// the few that libstdc++ reports from the C runtime instead of the system.
DWORD system_code_of_errno(int code) {
    switch (code) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return 0;
    }
}

} // namespace

std::string system_message(int code) {
    wchar_t* raw = nullptr;
    DWORD const length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> const buffer{raw, &::LocalFree};
    std::wstring_view message{length > 0 && raw != nullptr ? raw : L"", length > 0 && raw != nullptr ? length : 0};
    // The system ends its messages with a line break; the rest of the text is kept as it is.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.remove_suffix(1);
    return message.empty() ? std::string{"Unknown error"} : to_utf8(message);
}

int last_os_error_code() {
    return static_cast<int>(::GetLastError());
}

std::optional<int> system_code_of(std::error_code const& error) {
    if (error.category() == std::system_category())
        return error.value();
    if (error.category() == std::generic_category()) {
        if (DWORD const code = system_code_of_errno(error.value()); code != 0)
            return static_cast<int>(code);
    }
    return std::nullopt;
}

} // namespace platform

#include "platform/process.h"

#include "platform/errors.h"

#include <windows.h>

#include <string>

namespace platform {

Result<void> start_process(std::filesystem::path const& executable, std::filesystem::path const& working_folder) {
    // The command line is the path in double quotes and nothing else, so a path with spaces is
    // still one argument. CreateProcessW may write into it, so it is a buffer of our own.
    std::wstring command_line = L"\"" + executable.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited: the launcher's files and curl's sockets are none of the game's
    // business. The environment (null) and everything else are the system's defaults.
    if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          working_folder.c_str(), &startup, &process))
        return last_os_error();
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

} // namespace platform

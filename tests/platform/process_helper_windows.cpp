// Stands in for the game in the process-start tests on Windows: writes how it was started (its
// whole command line as the system keeps it, its working folder, the argument count the C
// runtime split from it, and one variable of its environment) as UTF-8 "key=value" lines into
// the file named by %PLATFORM_HELPER_REPORT%. The report is written under a draft name and
// moved into place, so a reader never sees half of it.
//
// With %PLATFORM_HELPER_STRAY% set it also reports whether that handle value of the starting
// process is open in it, and writes a line to its standard output.
//
// With %PLATFORM_HELPER_LOCK% set it first tries the launcher's lock on that file and reports
// "lock=taken" or "lock=busy"; a lock it took is held until the process is ended.
#include "platform/platform.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::string utf8(std::wstring const& wide) {
    if (wide.empty())
        return {};
    int const length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                          nullptr);
    return text;
}

std::wstring variable(wchar_t const* name) {
    DWORD const size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return L"(unset)";
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

} // namespace

int main() {
    std::wstring const report_path = variable(L"PLATFORM_HELPER_REPORT");
    if (report_path == L"(unset)")
        return 2;
    wchar_t folder[32768];
    DWORD const folder_length = ::GetCurrentDirectoryW(32768, folder);
    int argument_count = 0;
    if (LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &argument_count))
        ::LocalFree(arguments);
    std::string report = "command_line=" + utf8(::GetCommandLineW()) + "\n";
    report += "cwd=" + utf8(std::wstring{folder, folder_length}) + "\n";
    report += "argc=" + std::to_string(argument_count) + "\n";
    report += "marker=" + utf8(variable(L"PLATFORM_HELPER_MARKER")) + "\n";
    report += "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
    // With %PLATFORM_HELPER_STRAY% naming a handle value of the starting process, whether that
    // handle came along; and whether the standard output it got takes a line.
    std::wstring const stray = variable(L"PLATFORM_HELPER_STRAY");
    if (stray != L"(unset)") {
        DWORD flags = 0;
        auto const handle =
            reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(stray.c_str(), nullptr, 10)));
        report += std::string{"stray="} + (::GetHandleInformation(handle, &flags) ? "open" : "closed") + "\n";
        char const line[] = "from the game\n";
        DWORD written = 0;
        bool const wrote = ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &written, nullptr) &&
                           written == sizeof line - 1;
        report += std::string{"output="} + (wrote ? "written" : "failed") + "\n";
    }
    std::wstring const lock_path = variable(L"PLATFORM_HELPER_LOCK");
    std::optional<platform::FileLock> lock;
    if (lock_path != L"(unset)") {
        auto taken = platform::FileLock::try_lock(std::filesystem::path{lock_path});
        if (!taken)
            report += "lock=" + taken.error() + "\n";
        else if (!*taken)
            report += "lock=busy\n";
        else {
            report += "lock=taken\n";
            lock = std::move(*taken);
        }
    }

    std::wstring const draft = report_path + L".draft";
    HANDLE const file = ::CreateFileW(draft.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    bool const complete = ::WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) &&
                          written == report.size();
    ::CloseHandle(file);
    if (!complete)
        return 4;
    if (!::MoveFileExW(draft.c_str(), report_path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 5;
    // The lock is held until the test ends this process.
    while (lock)
        ::Sleep(1000);
    return 0;
}

#include "run_log.h"

#include <windows.h>

namespace standin {

std::optional<std::string> working_folder() {
    wchar_t folder[32768];
    DWORD const length = ::GetCurrentDirectoryW(32768, folder);
    if (length == 0 || length >= 32768)
        return std::nullopt;
    // UTF-8, not the ANSI code page that std::filesystem::path::string() would give.
    int const size = ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), text.data(), size, nullptr, nullptr);
    return text;
}

long long process_id() {
    return static_cast<long long>(::GetCurrentProcessId());
}

bool append_line(char const* name, std::string const& line) {
    // A handle with append access only writes every call at the file's end as one piece, which
    // keeps the lines of two games started together whole. The name is plain ASCII.
    HANDLE const file = ::CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool const complete =
        ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
    ::CloseHandle(file);
    return complete;
}

} // namespace standin

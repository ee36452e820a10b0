/*
 * Converts between UTF-8 text and the UTF-16 that Windows paths hold natively, and splits the
 * process's command line into path arguments.
 */
#include "platform/paths.h"

#include "platform/errors.h"
#include "platform/utf16.h"

#include <windows.h>

#include <shellapi.h>

#include <memory>

namespace platform {

namespace fs = std::filesystem;

std::string path_text(fs::path const& path) {
    return to_utf8(path.native());
}

fs::path path_from_text(std::string_view text) {
    return fs::path{to_utf16(text)};
}

Result<std::vector<fs::path>> program_arguments(int, char**) {
    int count = 0;
    wchar_t** const raw = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (raw == nullptr)
        return last_os_error();
    // The pointers and their strings share one block, so a single LocalFree releases both, after
    // the paths have copied the text.
    std::unique_ptr<wchar_t*, decltype(&::LocalFree)> const words{raw, &::LocalFree};
    std::vector<fs::path> arguments;
    for (int i = 1; i < count; ++i)
        arguments.emplace_back(raw[i]);
    return arguments;
}

} // namespace platform

#include "support/environment.h"

#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <windows.h>

namespace test_support {

namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string const& text) {
    return fs::path{std::u8string{text.begin(), text.end()}}.wstring();
}

} // namespace

std::optional<std::string> environment(std::string const& name) {
    std::wstring const wide_name = wide(name);
    DWORD const size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    auto const text = fs::path{value}.u8string();
    return std::string{text.begin(), text.end()};
}

void set_environment(std::string const& name, std::optional<std::string> const& value) {
    // The C runtime passes the change on to the system's block; an empty value removes the
    // variable there, so Windows has no set-but-empty variable to offer a test.
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

void resize_file(fs::path const& path, std::uintmax_t size) {
    // MinGW's std::filesystem::resize_file stops at 2 GiB; writing the last byte grows the file
    // to the same size, the gap left as a hole.
    if (size > fs::file_size(path)) {
        std::fstream file{path, std::ios::in | std::ios::out | std::ios::binary};
        file.seekp(static_cast<std::streamoff>(size - 1));
        file.put('\0');
        if (!file.flush())
            throw std::runtime_error("cannot grow " + path.string());
        return;
    }
    fs::resize_file(path, size);
}

} // namespace test_support

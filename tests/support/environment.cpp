#include "support/environment.h"

#include <random>
#include <stdexcept>
#include <stdlib.h>

namespace test_support {

namespace fs = std::filesystem;

void set_environment(std::string const& name, std::optional<std::string> const& value) {
#ifdef _WIN32
    // UTF-8 in, UTF-16 to the system. An empty value removes the variable; the C runtime passes
    // the change on to the system's copy of the environment.
    auto const wide = [](std::string const& text) {
        return fs::path{std::u8string{text.begin(), text.end()}}.wstring();
    };
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

fs::path make_temporary_folder(std::string_view stem) {
    static char const DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick{0, sizeof DIGITS - 2};
    fs::path const parent = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name{stem};
        name += '-';
        for (int i = 0; i < 10; ++i)
            name += DIGITS[pick(device)];
        std::error_code error;
        if (fs::create_directory(parent / name, error))
            return fs::canonical(parent / name);
        if (error)
            throw std::runtime_error("cannot make a temporary folder in " + parent.string() + ": " + error.message());
    }
    throw std::runtime_error("cannot find a free temporary folder name in " + parent.string());
}

} // namespace test_support

/*
 * Gives the platform tests on Windows a throwaway root in the system's temporary folder and
 * removes it after the run. main sets g_root, then points TMP and TEMP at the root's tmp folder,
 * and only then runs the tests, which take numbered folders from fresh_folder. Text crosses
 * between UTF-8 and the system's UTF-16 through the platform's own path conversions.
 */
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace platform_test {

namespace {

std::filesystem::path g_root;

} // namespace

std::filesystem::path const& root() {
    return g_root;
}

std::filesystem::path fresh_folder(std::string const& name) {
    static int counter = 0;
    auto folder = g_root / "cases" / platform::path_from_text(name + "-" + std::to_string(++counter));
    std::filesystem::create_directories(folder);
    return folder;
}

std::optional<std::string> const& keyring_bus() {
    // No bus is offered here, so callers get an empty value.
    static std::optional<std::string> const none;
    return none;
}

// The system's environment block is what GetTempPathW and a started program see, so it is
// read and changed through the system, in UTF-16.
std::optional<std::string> environment(char const* name) {
    std::wstring const wide_name = platform::path_from_text(name).native();
    DWORD const size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    // The first call counts the closing null and the second does not: "abc" gives size 4, then
    // length 3, and the resize drops the spare character.
    std::wstring value(size, L'\0');
    DWORD const length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(length);
    return platform::path_text(std::filesystem::path{value});
}

void set_environment(char const* name, std::optional<std::string> const& value) {
    std::wstring const wide_name = platform::path_from_text(name).native();
    if (value) {
        std::wstring const wide_value = platform::path_from_text(*value).native();
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
}

} // namespace platform_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto const base = std::filesystem::temp_directory_path();
    // The process id keeps runs going on at the same time apart; a folder left by an earlier
    // process with the same id is removed first.
    auto root = base / ("platform_test-" + std::to_string(::GetCurrentProcessId()));
    std::error_code error;
    std::filesystem::remove_all(root, error);
    // create_directories also returns false when the folder already exists, so leftovers that
    // could not be removed stop the run here.
    if (!std::filesystem::create_directories(root / "tmp", error)) {
        std::fprintf(stderr, "cannot create the test folder: %s\n", error.message().c_str());
        return 1;
    }
    platform_test::g_root = root;
    platform_test::set_environment("TMP", platform::path_text(root / "tmp"));
    platform_test::set_environment("TEMP", platform::path_text(root / "tmp"));

    int const status = RUN_ALL_TESTS();
    std::filesystem::remove_all(root, error);
    return status;
}

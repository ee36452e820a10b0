/*
 * Gives the platform tests a throwaway root in the system's temporary folder and deletes it when
 * the run is over. main fills g_root and points HOME, the XDG folders and TMPDIR into that root
 * before RUN_ALL_TESTS, so code that looks those folders up while a test runs lands inside it.
 * fresh_folder needs g_root set and hands each caller a folder of its own below it.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform_test {

namespace {

std::filesystem::path g_root;
std::optional<std::string> g_keyring_bus;

} // namespace

std::filesystem::path const& root() {
    return g_root;
}

std::filesystem::path fresh_folder(std::string const& name) {
    static int counter = 0;
    // The number goes up with every call, whatever the name: "start" and then "fifo" give start-1
    // and fifo-2.
    auto folder = g_root / "cases" / (name + "-" + std::to_string(++counter));
    std::filesystem::create_directories(folder);
    return folder;
}

std::optional<std::string> const& keyring_bus() {
    return g_keyring_bus;
}

std::optional<std::string> environment(char const* name) {
    if (char const* value = std::getenv(name))
        return std::string{value};
    // An unset variable gives nothing, while one set to empty gives an empty string.
    return std::nullopt;
}

void set_environment(char const* name, std::optional<std::string> const& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

} // namespace platform_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "platform_test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    platform_test::g_root = pattern;
    auto const& root = platform_test::g_root;
    for (char const* folder : {"home", "data", "config", "cache", "state", "run", "tmp"})
        std::filesystem::create_directories(root / folder);
    ::chmod((root / "run").c_str(), 0700);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    // Only the Secret Service tests get a bus, and only the private one of with_keyring.sh.
    if (char const* bus = std::getenv("PLATFORM_TEST_BUS"); bus != nullptr && *bus != '\0')
        platform_test::g_keyring_bus = bus;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    int const status = RUN_ALL_TESTS();
    // The error_code overload keeps a failed removal from throwing and replacing the tests'
    // status.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}

#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Every platform test runs with HOME, the XDG folders and TMPDIR inside one temporary folder made
// by main(), and without a session bus, so that no test touches the real user's files or keyring.
// On Windows main() makes the folder and points TMP and TEMP into it.
namespace platform_test {

// The temporary folder that holds every test's files.
std::filesystem::path const& root();

// A fresh, empty folder under root() for one test.
std::filesystem::path fresh_folder(std::string const& name);

// The session bus of the private keyring run, when there is one (see with_keyring.sh).
std::optional<std::string> const& keyring_bus();

// An environment variable of this process as UTF-8 text, or nothing when it is not set.
std::optional<std::string> environment(char const* name);
// Sets (or, with nullopt, removes) an environment variable of this process.
void set_environment(char const* name, std::optional<std::string> const& value);

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, std::optional<std::string> value) : m_name(name), m_old(environment(name)) {
        set_environment(m_name, value);
    }
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;
    ~ScopedEnvironment() { set_environment(m_name, m_old); }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

} // namespace platform_test

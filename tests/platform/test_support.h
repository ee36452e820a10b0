#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

// Every platform test runs with HOME, the XDG folders and TMPDIR inside one temporary folder made
// by main(), and without a session bus, so that no test touches the real user's files or keyring.
namespace platform_test {

// The temporary folder that holds every test's files.
std::filesystem::path const& root();

// A fresh, empty folder under root() for one test.
std::filesystem::path fresh_folder(std::string const& name);

// The session bus of the private keyring run, when there is one (see with_keyring.sh).
std::optional<std::string> const& keyring_bus();

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, std::optional<std::string> value) : m_name(name) {
        if (char const* old = std::getenv(name))
            m_old = old;
        set(value);
    }
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;
    ~ScopedEnvironment() { set(m_old); }

private:
    void set(std::optional<std::string> const& value) {
        if (value)
            ::setenv(m_name, value->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    char const* m_name;
    std::optional<std::string> m_old;
};

} // namespace platform_test

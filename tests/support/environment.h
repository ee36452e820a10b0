#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The tests' own small needs of the system, the same on Linux and Windows. Variables are UTF-8
// text here; on Windows they go to and come from the system's UTF-16 block, which is what a
// started program and GetTempPathW see, and the C runtime's copy is kept in step.
namespace test_support {

// A variable of this process's environment, or std::nullopt when it is not set.
std::optional<std::string> environment(std::string const& name);

// Sets a variable of this process's environment, or removes it for std::nullopt.
void set_environment(std::string const& name, std::optional<std::string> const& value);

// Sets (or, with std::nullopt, removes) a variable for one scope and then puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> const& value);
    ~ScopedEnvironment();
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A new, empty folder in the system's temporary folder, named `stem` plus a random suffix, with
// every link on its way resolved, so that it compares equal to paths that programs report.
std::filesystem::path make_temporary_folder(std::string_view stem);

// Removes `folder` and everything in it, first giving the owner back the rights a test took away.
void remove_folder(std::filesystem::path const& folder);

// A folder made by make_temporary_folder() for the object's lifetime, then removed.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string_view stem = "tidewell-test") : m_path(make_temporary_folder(stem)) {}
    ~TemporaryFolder() { remove_folder(m_path); }
    TemporaryFolder(TemporaryFolder const&) = delete;
    TemporaryFolder& operator=(TemporaryFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Makes the file `size` bytes long, the new part a hole where the file system has them.
void resize_file(std::filesystem::path const& path, std::uintmax_t size);

} // namespace test_support

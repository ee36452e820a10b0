#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The tests' own small needs of the system, the same on Linux and Windows.
namespace test_support {

// Sets a variable of this process's environment, or removes it for std::nullopt.
void set_environment(std::string const& name, std::optional<std::string> const& value);

// A new, empty folder in the system's temporary folder, named `stem` plus a random suffix.
std::filesystem::path make_temporary_folder(std::string_view stem);

} // namespace test_support

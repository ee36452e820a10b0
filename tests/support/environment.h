#pragma once

#include <cstdint>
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

// Makes the file `size` bytes long, the new part a hole where the file system has them.
void resize_file(std::filesystem::path const& path, std::uintmax_t size);

} // namespace test_support

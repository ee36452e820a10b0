#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// The part of the temporary user folders that each OS answers in its own file.
namespace test_support::user_folders_os {

// Variables beyond HOME, the XDG folders and TMPDIR through which this system finds a user's
// folder, each with the folder name below the root it is pointed at.
std::vector<std::pair<std::string, std::string>> system_folder_variables();

// Where the launcher puts its temporary files when the user's folders lie below `root`.
std::filesystem::path launcher_temporary_folder(std::filesystem::path const& root);

} // namespace test_support::user_folders_os

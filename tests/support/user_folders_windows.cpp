#include "support/user_folders_os.h"

namespace test_support::user_folders_os {

// GetTempPathW (and GetTempPath2W for an ordinary user) take the folder from TMP, then TEMP.
std::vector<std::pair<std::string, std::string>> system_folder_variables() {
    return {{"TMP", "tmp"}, {"TEMP", "tmp"}};
}

// Windows' temporary folder is the user's own already.
std::filesystem::path launcher_temporary_folder(std::filesystem::path const& root) {
    return root / "tmp";
}

} // namespace test_support::user_folders_os

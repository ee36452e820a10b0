#include "support/user_folders_os.h"

#include "common/identity.h"

namespace test_support::user_folders_os {

std::vector<std::pair<std::string, std::string>> system_folder_variables() {
    return {};
}

// The private temporary folder lies in the user's cache folder, out of other users' reach.
std::filesystem::path launcher_temporary_folder(std::filesystem::path const& root) {
    return root / "cache" / std::string{common::APPLICATION_ID};
}

} // namespace test_support::user_folders_os

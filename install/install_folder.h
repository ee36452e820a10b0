#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The record of the installed version in the install folder (layout::VERSION_RECORD_FILE).
namespace install {

// The version text of installed_version.json (object form only), or nullopt; never fails.
std::optional<std::string> read_installed_version(std::filesystem::path const& install_folder);

// Writes {"version":"…"} whole. The folder is not created here.
Result<void> write_installed_version(std::filesystem::path const& install_folder, std::string_view version);

} // namespace install

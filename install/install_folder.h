#pragma once

#include "common/app_handle.h"
#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace install {

// The install folder (data folder / "game"), created with every missing folder above it.
Result<std::filesystem::path> game_dir(common::AppHandle const& app);

// The version text of installed_version.json (object form only), or nullopt; never fails.
std::optional<std::string> read_installed_version(std::filesystem::path const& install_folder);

// Writes {"version":"…"} whole. The folder is not created here.
Result<void> write_installed_version(std::filesystem::path const& install_folder, std::string_view version);

} // namespace install

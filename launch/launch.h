#pragma once

#include "common/app_handle.h"
#include "common/auth_tokens.h"
#include "common/result.h"

#include <filesystem>

namespace launch {

inline constexpr std::string_view GAME_EXECUTABLE = "Mistvale.exe";

// Writes session.json into the install folder, then starts Mistvale.exe from there.
Result<void> launch_game(common::AppHandle const& app, common::AuthTokens const& tokens);

Result<void> write_session_file(std::filesystem::path const& install_folder, common::AuthTokens const& tokens);
Result<void> spawn_game(std::filesystem::path const& install_folder);

} // namespace launch

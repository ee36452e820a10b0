#pragma once

#include "common/app_handle.h"
#include "common/auth_tokens.h"
#include "common/result.h"

#include <filesystem>
#include <string_view>

namespace launch {

// The failure when the executable cannot be looked up; {} stands for its full path.
inline constexpr std::string_view GAME_NOT_FOUND = "game executable not found at {}";

// Writes session.json into the install folder, then starts Mistvale.exe from there.
Result<void> launch_game(common::AppHandle const& app, common::AuthTokens const& tokens);

// Writes session.json (the compact JSON form of the tokens, readable by the user only) whole.
Result<void> write_session_file(std::filesystem::path const& install_folder, common::AuthTokens const& tokens);
// Starts Mistvale.exe with the install folder as working directory and no arguments; answers
// GAME_NOT_FOUND with the path filled in when the executable cannot be looked up, the OS text
// when the start fails.
Result<void> spawn_game(std::filesystem::path const& install_folder);

} // namespace launch

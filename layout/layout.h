#pragma once

#include "common/app_handle.h"
#include "common/result.h"

#include <filesystem>
#include <string_view>

// Where the launcher keeps what it keeps: its folders and the names of the files in them.
//
//   <local application data>/com.fernhollow.mistvalelauncher/   the data folder
//       launcher_session.json                                    the saved session (protected)
//       game/                                                    the install folder
//           Mistvale.exe, installed_version.json, session.json   the game, its version, the hand-off
//   <the user's private temporary folder>/                       platform::private_temp_folder
//       mistvale-update.zip, mistvale-update.lock                the downloaded build, its lock
namespace layout {

// In the data folder: the signed-in player's tokens, protected for the user.
inline constexpr std::string_view SAVED_SESSION_FILE = "launcher_session.json";
// In the install folder: the game's executable, the installed version's record, and the tokens
// handed to the game when it starts.
inline constexpr std::string_view GAME_EXECUTABLE = "Mistvale.exe";
inline constexpr std::string_view VERSION_RECORD_FILE = "installed_version.json";
inline constexpr std::string_view HAND_OFF_FILE = "session.json";
// In the temporary folder: the build being downloaded, and the lock that keeps a second launcher
// from downloading into it at the same time.
inline constexpr std::string_view UPDATE_ARCHIVE_FILE = "mistvale-update.zip";
inline constexpr std::string_view UPDATE_LOCK_FILE = "mistvale-update.lock";

// The per-user data folder: the local application-data folder joined with the application id.
// Not created here. "unknown path" when the system names no local data folder.
Result<std::filesystem::path> data_folder();

// The install folder (data folder / "game"), created with every missing folder above it.
Result<std::filesystem::path> install_folder(common::AppHandle const& app);

} // namespace layout

#pragma once

#include "common/result.h"

#include <filesystem>

// The user's folders the launcher keeps its files in, and making folders.
namespace platform {

// The user's local application-data folder (Linux: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share; Windows: the known folder LocalAppData). Not created here. "unknown path"
// when none resolves.
Result<std::filesystem::path> local_data_folder();

// The per-user private temporary folder, created when absent. On Linux it lies in the user's
// cache folder, <cache>/com.fernhollow.mistvalelauncher, <cache> being $XDG_CACHE_HOME when
// absolute, else $HOME/.cache; "unknown path" when neither resolves. Being inside the user's own
// folders it is per user by construction, as Windows' temporary folder is, and nobody else can
// take its name first. It is made 0700 and must be a real folder owned by the user: a link or a
// file in its place fails with "Not a directory (os error 20)", another user's folder with
// "Permission denied (os error 13)". $XDG_RUNTIME_DIR is not used: it is a small RAM-backed
// folder that cannot hold a build archive. Windows: the temporary folder the system gives the
// user (GetTempPath2W where it exists, else GetTempPathW), which already lies in the user's own
// profile; no folder of ours is added below it.
Result<std::filesystem::path> private_temp_folder();

// Creates the folder and every missing folder above it; an existing folder is success.
Result<void> create_directories(std::filesystem::path const& folder);

} // namespace platform

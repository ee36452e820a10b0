#pragma once

#include "common/app_handle.h"
#include "common/auth_tokens.h"
#include "common/result.h"

#include <filesystem>
#include <optional>

// The remembered session: launcher_session.json in the per-user data folder, protected for the
// current user.
namespace account {

// The file's full path, after making sure its folder exists.
Result<std::filesystem::path> session_file_path(common::AppHandle const& app);

// Never fails: anything that is not a readable AuthTokens (plain or protected) answers nullopt.
std::optional<common::AuthTokens> load_saved_session(common::AppHandle const& app);
Result<void> save_saved_session(common::AppHandle const& app, common::AuthTokens const& tokens);
Result<void> sign_out(common::AppHandle const& app);

} // namespace account

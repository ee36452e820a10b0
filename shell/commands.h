#pragma once

#include "shell/dispatch.h"

#include <span>

namespace shell {

// The application's seven commands, in one table: login, load_saved_session,
// save_saved_session, sign_out, check_update, download_and_install, launch_game.
std::span<Command const> application_commands();

} // namespace shell

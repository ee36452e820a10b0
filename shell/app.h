#pragma once

#include "shell/dispatch.h"
#include "shell/page_files.h"

#include <span>
#include <string_view>

namespace shell {

inline constexpr std::string_view FATAL_START_TEXT = "error while running tidewell launcher application: ";
inline constexpr int EXIT_WINDOW_CLOSED = 0;
inline constexpr int EXIT_START_FAILED = 101;
inline constexpr int WINDOW_WIDTH = 420;
inline constexpr int WINDOW_HEIGHT = 620;

// The whole life of the launcher process: creates the run's invoke key, the runtime and the
// bridge with `commands`, opens the window `main` on the entry document of `page_files` and runs
// the event loop. Closing the window ends the process at once with status 0, abandoning the
// commands under way; a shell that cannot start ends it with one line on stderr (the fatal text
// followed by the cause) and status 101.
[[noreturn]] void run_application(std::span<Command const> commands, std::span<PageFile const> page_files);

// Ends the process as a shell that cannot start or run on: one line on stderr, the fatal text
// followed by `cause`, and status 101.
[[noreturn]] void fail_start(std::string_view cause);

// Ends the process with `status` after flushing the standard streams, without running
// destructors or joining threads.
[[noreturn]] void end_process(int status);

} // namespace shell

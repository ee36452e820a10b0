#pragma once

#include "common/result.h"

#include <filesystem>

namespace platform {

// Starts a program with argv of exactly its path, in `working_folder`, with the launcher's
// environment and standard streams inherited; no other descriptor or handle of the launcher
// reaches it. Answers once the process exists; nothing is kept and the child is reaped without
// the caller waiting. Windows: CreateProcessW with the quoted path as the whole command line,
// inheriting no handles, both returned handles closed at once.
Result<void> start_process(std::filesystem::path const& executable, std::filesystem::path const& working_folder);

} // namespace platform

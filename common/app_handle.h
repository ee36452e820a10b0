#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// What the shell hands to every command but `login`: the way to the per-user data folder
// and to the page's event channel. The shell's handle outlives every command task.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The per-user data folder (local application data joined with the application id).
    // It is not created here: each command that needs it creates it. "unknown path" when
    // the platform yields no local data folder.
    virtual Result<std::filesystem::path> data_folder() const = 0;

    // Sends an event with a compact JSON payload to every listener of that name. Safe to call
    // from any thread; the delivery happens on the main thread. Fails, sending nothing, when the
    // event name has characters outside the event-name rule.
    virtual Result<void> emit(std::string_view event, std::string payload_json) const = 0;
};

} // namespace common

#pragma once

#include "common/result.h"
#include "platform/handle.h"

#include <cstdint>
#include <filesystem>
#include <optional>

// Locks that keep two launchers from doing the same work at once.
namespace platform {

// Lets go of a lock's file handle: unlocks it, then closes it (locks_posix.cpp, locks_windows.cpp).
struct ReleaseLock {
    void operator()(std::intptr_t handle) const noexcept;
};

// An exclusive lock on a file, held as long as the object lives (also against other processes,
// and against a second lock of the same file in this process): flock() on Linux, LockFileEx on
// Windows. A link in place of the lock file is refused.
class FileLock {
public:
    // Creates the lock file when absent and takes the lock without waiting: nothing when someone
    // else holds it, the OS text when the file cannot be opened or locked.
    static Result<std::optional<FileLock>> try_lock(std::filesystem::path const& path);

private:
    explicit FileLock(UniqueHandle<ReleaseLock> handle) noexcept : m_handle(std::move(handle)) {}
    UniqueHandle<ReleaseLock> m_handle;
};

} // namespace platform

#include "platform/locks.h"

#include "platform/errors.h"
#include "platform/handles_windows.h"

#include <windows.h>

namespace platform {

void ReleaseLock::operator()(std::intptr_t handle) const noexcept {
    // Unlocks before closing: the system releases the lock of a closed handle only when it gets
    // to it.
    OVERLAPPED range{};
    ::UnlockFileEx(handle_of(handle), 0, MAXDWORD, MAXDWORD, &range);
    ::CloseHandle(handle_of(handle));
}

Result<std::optional<FileLock>> FileLock::try_lock(std::filesystem::path const& path) {
    // A byte-range lock belongs to the handle, so a second open of the same file in this process
    // is refused just as another process is; the system drops it with the handle, also when the
    // process dies. The file itself stays open to others (only the lock is exclusive), and a link
    // in its place is refused as on Linux.
    OwnedHandle opened{value_of(::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr))};
    if (!opened.valid())
        return error_at(path, ::GetLastError());
    if (auto checked = refuse_reparse_point(opened); !checked)
        return std::move(checked).failure();
    UniqueHandle<ReleaseLock> handle{opened.release()};
    // The whole possible range, whatever the file's size.
    OVERLAPPED range{};
    if (!::LockFileEx(handle_of(handle.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &range)) {
        DWORD const error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION)
            return std::optional<FileLock>{};
        return os_error(static_cast<int>(error));
    }
    return std::optional<FileLock>{FileLock{std::move(handle)}};
}

} // namespace platform

#include "platform/locks.h"

#include "platform/descriptors_posix.h"
#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace platform {

void ReleaseLock::operator()(std::intptr_t handle) const noexcept {
    // The lock goes with the descriptor.
    CloseDescriptor{}(handle);
}

Result<std::optional<FileLock>> FileLock::try_lock(std::filesystem::path const& path) {
    // flock() belongs to the open file description, so a second open of the same file in this
    // process conflicts just as another process does; the lock goes with the descriptor, also
    // when the process dies.
    UniqueHandle<ReleaseLock> handle{open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!handle.valid())
        return last_os_error();
    int result;
    do {
        result = ::flock(static_cast<int>(handle.get()), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<FileLock>{};
        return last_os_error();
    }
    return std::optional<FileLock>{FileLock{std::move(handle)}};
}

} // namespace platform

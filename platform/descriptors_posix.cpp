/*
 * Wraps the POSIX descriptor calls so that a signal does not surface as a failure: opening and
 * reading loop on EINTR, writing also loops over partial counts, and closing is tried once.
 */
#include "platform/descriptors_posix.h"

#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

void CloseDescriptor::operator()(std::intptr_t descriptor) const noexcept {
    // Linux closes the descriptor even when close() reports EINTR, so it is never retried.
    ::close(static_cast<int>(descriptor));
}

int open_retrying(char const* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t read_retrying(int descriptor, void* buffer, std::size_t size) {
    ssize_t count;
    do {
        count = ::read(descriptor, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

Result<void> write_all_to(int descriptor, char const* data, std::size_t size) {
    while (size > 0) {
        ssize_t const written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        // If 3 of 10 bytes went out, data moves on by 3 and size drops to 7; a later failure
        // leaves those 3 written.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

} // namespace platform

/*
 * Fills a buffer from getrandom, looping until every byte is written or a call fails.
 */
#include "platform/random.h"

#include "platform/errors.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

Result<void> fill_random(std::span<std::byte> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A large request may come back short; the next call continues after the filled part.
        auto const got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

} // namespace platform

/*
 * Fills a buffer from the system's preferred generator, piece by piece until the span is empty.
 */
#include "platform/random.h"

#include "platform/errors.h"

#include <windows.h>

#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>

namespace platform {

Result<void> fill_random(std::span<std::byte> bytes) {
    while (!bytes.empty()) {
        // The count is a 32-bit ULONG: 2.5 GiB goes as 1, 1 and 0.5 GiB.
        ULONG const count = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        NTSTATUS const status =
            ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return os_error(static_cast<int>(::RtlNtStatusToDosError(status)));
        bytes = bytes.subspan(count);
    }
    return {};
}

} // namespace platform

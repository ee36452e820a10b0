#pragma once

#include "common/result.h"

#include <cstddef>
#include <span>

namespace platform {

// Fills `bytes` from the system's random generator (getrandom, BCryptGenRandom).
Result<void> fill_random(std::span<std::byte> bytes);

} // namespace platform

#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <vector>

// Data only the current user can read back: the saved session's tokens.
namespace platform {

// Protects bytes for the current user (authenticated encryption under a per-user key). On Linux
// the key lives in the Secret Service when the session runs an unlocked one (never started,
// unlocked or prompted for here; a few seconds at most), else in a 0600 key file under
// $XDG_CONFIG_HOME (or $HOME/.config)/com.fernhollow.mistvalelauncher.
Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain);
// Reverses protect_data, trying every key the user has; fails for bytes changed in any way, cut
// short or protected under another key (Linux: "Bad message (os error 74)"). Windows: the
// system's own protection (CryptProtectData) for the current user, without description,
// entropy or prompt.
Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes);

} // namespace platform

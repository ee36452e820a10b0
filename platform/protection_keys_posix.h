#pragma once

#include "common/result.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

// The keys that protect_data uses on Linux, and where they are kept: the Secret Service
// (secret_service_posix.cpp) or the key file (key_file_posix.cpp).
namespace platform {

// Bytes that were changed, cut short or protected under a key the user does not have; also a
// key file of the wrong size.
inline constexpr int DAMAGED_DATA_ERROR = EBADMSG;

// A key that wipes itself: every copy is zeroed when it goes away.
class SecretKey {
public:
    static constexpr std::size_t SIZE = crypto_secretbox_KEYBYTES;

    SecretKey() = default;
    SecretKey(SecretKey const&) = default;
    SecretKey& operator=(SecretKey const&) = default;
    ~SecretKey() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

    unsigned char* data() noexcept { return m_bytes.data(); }
    unsigned char const* data() const noexcept { return m_bytes.data(); }

private:
    std::array<unsigned char, SIZE> m_bytes{};
};

// A new key from libsodium's generator; libsodium must be initialised.
SecretKey random_key();

// The key in the key file, made when there is none.
Result<SecretKey> key_file_key();
// The key in the key file, or nothing when there is none (or no place for one); nothing is made.
std::optional<SecretKey> existing_key_file_key();

enum class KeyNeed { Existing, CreateWhenMissing };

// The launcher's keys in the Secret Service; none when the session has no running, unlocked
// service. With CreateWhenMissing a key is added to the default collection when it holds none.
std::vector<SecretKey> secret_service_keys(KeyNeed need);

} // namespace platform

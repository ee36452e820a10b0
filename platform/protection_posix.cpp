#include "platform/protection.h"

#include "platform/errors.h"
#include "platform/protection_keys_posix.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace platform {

namespace {

// Protected bytes: a format tag, the nonce, then the authenticated ciphertext. The key is not
// named in the blob: unprotecting tries each key the user has.
constexpr std::string_view PROTECTED_TAG = "TWP1";
constexpr std::size_t PROTECTION_OVERHEAD =
    PROTECTED_TAG.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

bool sodium_ready() {
    static bool const ready = sodium_init() >= 0;
    return ready;
}

} // namespace

SecretKey random_key() {
    SecretKey key;
    randombytes_buf(key.data(), SecretKey::SIZE);
    return key;
}

Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain) {
    if (!sodium_ready())
        return os_error(EIO);
    // The Secret Service holds the key when the session offers one; the key file otherwise.
    std::optional<SecretKey> key;
    if (auto service_keys = secret_service_keys(KeyNeed::CreateWhenMissing); !service_keys.empty()) {
        key = service_keys.front();
    } else {
        auto file_key = key_file_key();
        if (!file_key)
            return std::move(file_key).failure();
        key = *file_key;
    }
    std::vector<std::uint8_t> out(PROTECTION_OVERHEAD + plain.size());
    std::memcpy(out.data(), PROTECTED_TAG.data(), PROTECTED_TAG.size());
    unsigned char* nonce = out.data() + PROTECTED_TAG.size();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key->data());
    return out;
}

Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes) {
    if (protected_bytes.size() < PROTECTION_OVERHEAD ||
        std::memcmp(protected_bytes.data(), PROTECTED_TAG.data(), PROTECTED_TAG.size()) != 0)
        return os_error(DAMAGED_DATA_ERROR);
    if (!sodium_ready())
        return os_error(EIO);
    // Blobs from before the session had a Secret Service are under the key file's key, so every
    // key that exists is tried; none is created here.
    std::vector<SecretKey> keys = secret_service_keys(KeyNeed::Existing);
    if (auto file_key = existing_key_file_key())
        keys.push_back(*file_key);
    unsigned char const* nonce = protected_bytes.data() + PROTECTED_TAG.size();
    unsigned char const* ciphertext = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t const ciphertext_size = protected_bytes.size() - PROTECTED_TAG.size() - crypto_secretbox_NONCEBYTES;
    std::vector<std::uint8_t> plain(protected_bytes.size() - PROTECTION_OVERHEAD);
    for (auto const& key : keys) {
        // The tag is checked before anything is decrypted, so a failed attempt writes nothing.
        if (crypto_secretbox_open_easy(plain.data(), ciphertext, ciphertext_size, nonce, key.data()) == 0)
            return plain;
    }
    return os_error(DAMAGED_DATA_ERROR);
}

} // namespace platform

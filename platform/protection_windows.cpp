#include "platform/protection.h"

#include "platform/errors.h"

#include <windows.h>

#include <wincrypt.h>

#include <memory>

namespace platform {

namespace {

struct LocalFreer {
    void operator()(BYTE* bytes) const { ::LocalFree(bytes); }
};

} // namespace

Result<std::vector<std::uint8_t>> protect_data(std::span<std::uint8_t const> plain) {
    // An empty input still needs a valid pointer.
    BYTE empty = 0;
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 plain.empty() ? &empty : const_cast<BYTE*>(reinterpret_cast<BYTE const*>(plain.data()))};
    DATA_BLOB out{};
    // The current user's key (no CRYPTPROTECT_LOCAL_MACHINE), no description, no extra entropy,
    // and never a prompt.
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return last_os_error();
    std::unique_ptr<BYTE, LocalFreer> const owned{out.pbData};
    return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

Result<std::vector<std::uint8_t>> unprotect_data(std::span<std::uint8_t const> protected_bytes) {
    BYTE empty = 0;
    DATA_BLOB in{static_cast<DWORD>(protected_bytes.size()),
                 protected_bytes.empty() ? &empty
                                         : const_cast<BYTE*>(reinterpret_cast<BYTE const*>(protected_bytes.data()))};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return last_os_error();
    std::unique_ptr<BYTE, LocalFreer> const owned{out.pbData};
    std::vector<std::uint8_t> plain(out.pbData, out.pbData + out.cbData);
    // The plain bytes are tokens: the system's copy is wiped before it goes back to the heap.
    ::SecureZeroMemory(out.pbData, out.cbData);
    return plain;
}

} // namespace platform

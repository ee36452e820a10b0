#pragma once

#include <cstdint>
#include <utility>

namespace platform {

// Owns one system handle, held as an integer whatever the system calls it (a descriptor on Linux,
// a HANDLE on Windows); a negative value holds nothing. `Close` gives the handle back to the
// system. Move-only; what it holds is closed on destruction and when another handle is moved in.
template <class Close> class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(std::intptr_t value) noexcept : m_value(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_value(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_value = other.release();
        }
        return *this;
    }
    UniqueHandle(UniqueHandle const&) = delete;
    UniqueHandle& operator=(UniqueHandle const&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const noexcept { return m_value >= 0; }
    std::intptr_t get() const noexcept { return m_value; }
    // Hands the handle over; nothing is held afterwards.
    std::intptr_t release() noexcept { return std::exchange(m_value, -1); }

    void reset() noexcept {
        if (valid())
            Close{}(release());
    }

private:
    std::intptr_t m_value = -1;
};

} // namespace platform

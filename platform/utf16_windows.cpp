/*
 * Converts between UTF-8 and UTF-16 with two system calls each way: the first measures, the second
 * writes.
 */
#include "platform/utf16.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace platform {

std::wstring to_utf16(std::string_view text) {
    // The system call fails on a zero length.
    if (text.empty())
        return {};
    int const size = static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
    // The explicit size means no terminator is counted: the two bytes of "é" give length 1.
    int const length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    int const size = static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
    // One unit can need three bytes, as the euro sign does.
    int const length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

} // namespace platform

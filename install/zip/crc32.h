#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace install::zip {

// The CRC-32 that ZIP records (the reflected IEEE polynomial, as gzip's), continued from `crc`
// over `bytes`; 0 starts a new one. The build picks crc32_isal.cpp (x86-64 Linux, carry-less
// multiply) or crc32_zlib.cpp.
std::uint32_t update_crc32(std::uint32_t crc, std::span<std::byte const> bytes);

} // namespace install::zip

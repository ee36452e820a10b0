#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace install::zip {

// The CRC-32 that ZIP records (the reflected IEEE polynomial, as gzip's), continued from `crc`
// over `bytes`; 0 starts a new one. The build picks crc32_isal.cpp (x86-64 Linux, carry-less
// multiply) or crc32_zlib.cpp.
std::uint32_t update_crc32(std::uint32_t crc, std::span<std::byte const> bytes);

// The CRC-64 that XZ records (ECMA-182, reflected), continued the same way: ISA-L's carry-less
// multiply where the build has it, liblzma's tables elsewhere.
std::uint64_t update_crc64(std::uint64_t crc, std::span<std::byte const> bytes);

} // namespace install::zip

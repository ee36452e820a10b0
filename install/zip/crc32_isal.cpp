/*
 * Both checksums go straight to ISA-L, whose gzip and ECMA routines take and return finished CRC
 * values, so calls chain without any inversion here.
 */
#include "install/zip/crc32.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

namespace install::zip {

std::uint32_t update_crc32(std::uint32_t crc, std::span<std::byte const> bytes) {
    return crc32_gzip_refl(crc, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

std::uint64_t update_crc64(std::uint64_t crc, std::span<std::byte const> bytes) {
    return crc64_ecma_refl(crc, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

} // namespace install::zip

/*
 * Passes both checksums on to zlib and liblzma; crc32_z takes a size_t length, so long spans need
 * no splitting, and lzma_crc64 wants the running value last.
 */
#include "install/zip/crc32.h"

#include <lzma.h>
#include <zlib.h>

namespace install::zip {

std::uint32_t update_crc32(std::uint32_t crc, std::span<std::byte const> bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

std::uint64_t update_crc64(std::uint64_t crc, std::span<std::byte const> bytes) {
    return lzma_crc64(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), crc);
}

} // namespace install::zip

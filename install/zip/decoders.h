#pragma once

#include "common/result.h"
#include "install/zip/input.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace install::zip {

// Compression methods by their number in the application note.
enum class Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    Zstandard = 93,
    Xz = 95,
};

// Details of "invalid Zip archive: {}" for damaged entry data.
inline constexpr std::string_view TRUNCATED_DATA = "Compressed data ends early";
inline constexpr std::string_view CORRUPT_DEFLATE = "Corrupt Deflate data";
inline constexpr std::string_view CORRUPT_DEFLATE64 = "Corrupt Deflate64 data";
inline constexpr std::string_view CORRUPT_BZIP2 = "Corrupt BZIP2 data";
inline constexpr std::string_view CORRUPT_LZMA = "Corrupt LZMA data";
inline constexpr std::string_view INVALID_LZMA_HEADER = "Invalid LZMA properties header";
inline constexpr std::string_view CORRUPT_XZ = "Corrupt XZ data";
inline constexpr std::string_view CORRUPT_ZSTANDARD = "Corrupt Zstandard data";
// Detail of "unsupported Zip archive: {}" when a decoder cannot get the memory it needs.
inline constexpr std::string_view NOT_ENOUGH_MEMORY = "Not enough memory to decompress";

// One entry's decompressed bytes.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills as much of `out` as the stream gives; answers 0 only when the stream has ended.
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
};

// The ZIP LZMA entry header needs the general-purpose flags (bit 1: an end marker follows the data);
// LZMA needs the entry's uncompressed size. Answers nothing for a method outside Method.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, std::uint16_t flags, std::uint64_t uncompressed_size,
                                      CompressedSource& source);

// Deflate through the inflater the build chose: ISA-L's on x86-64 Linux, where it inflates several
// times as fast, zlib's elsewhere (deflate_isal.cpp or deflate_zlib.cpp). Both give the same texts
// for the same damage: TRUNCATED_DATA for a stream cut short, CORRUPT_DEFLATE for one that breaks
// the format; bytes after the final block are left unread.
std::unique_ptr<Decoder> make_deflate_decoder(CompressedSource& source);

std::unique_ptr<Decoder> make_deflate64_decoder(CompressedSource& source);

} // namespace install::zip

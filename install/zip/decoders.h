#pragma once

#include "common/result.h"
#include "install/zip/input.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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

// Large blocks that the decoders of one archive hand on to each other. An LZMA entry's dictionary
// is as large as the entry, up to what its header names (tens of MiB for a big file), and every
// page of a block fresh from the system costs a page fault when first written: on a virtual
// machine, at some 17 us a fault, that was 5 to 10% of the CPU time of unpacking a build of LZMA
// entries. Kept here, the next entry's dictionary reuses pages that are already there. It holds
// no more than the largest block a decoder asked for, until the archive is closed.
class DecoderMemory {
public:
    // Blocks below this size come from malloc and go back to it at once.
    static constexpr std::size_t LARGE_BLOCK = 1024 * 1024;

    DecoderMemory() = default;
    ~DecoderMemory();
    DecoderMemory(DecoderMemory const&) = delete;
    DecoderMemory& operator=(DecoderMemory const&) = delete;

    // As malloc: nullptr when the system has no memory left.
    void* allocate(std::size_t size);
    // Takes back a block from allocate(); nullptr is allowed.
    void release(void* block);

private:
    struct Block {
        void* data;
        std::size_t size;
        bool in_use;
    };
    std::vector<Block> m_blocks;
};

// One entry's decompressed bytes.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills as much of `out` as the stream gives; answers 0 only when the stream has ended.
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
};

// The ZIP LZMA entry header needs the general-purpose flags (bit 1: an end marker follows the data);
// LZMA needs the entry's uncompressed size. `memory` must outlive the decoder. Answers nothing for
// a method outside Method.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, std::uint16_t flags, std::uint64_t uncompressed_size,
                                      CompressedSource& source, DecoderMemory& memory);

// Deflate through the inflater the build chose: ISA-L's on x86-64 Linux, where it inflates several
// times as fast, zlib's elsewhere (deflate_isal.cpp or deflate_zlib.cpp). Both answer
// TRUNCATED_DATA for a stream cut short and CORRUPT_DEFLATE for one that breaks the format, and
// leave bytes after the final block unread.
std::unique_ptr<Decoder> make_deflate_decoder(CompressedSource& source);

std::unique_ptr<Decoder> make_deflate64_decoder(CompressedSource& source);

// BZIP2 with its table of 100 000 to 900 000 links per block from `memory`, which must outlive the
// decoder. One stream or several back to back; bytes after the last stream are left unread.
std::unique_ptr<Decoder> make_bzip2_decoder(CompressedSource& source, DecoderMemory& memory);

// LZMA with the window from `memory`, which must outlive the decoder. With `end_marker` the data
// ends with a marker; otherwise after `uncompressed_size` bytes, where a marker may still follow.
std::unique_ptr<Decoder> make_lzma_decoder(CompressedSource& source, DecoderMemory& memory, bool end_marker,
                                           std::uint64_t uncompressed_size);

// One XZ stream, its LZMA2 window from `memory`, which must outlive the decoder. Bytes after the
// stream are left unread.
std::unique_ptr<Decoder> make_xz_decoder(CompressedSource& source, DecoderMemory& memory);

} // namespace install::zip

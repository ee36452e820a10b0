#pragma once

#include "common/result.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace install::zip {

// Positional reads from the archive through one large buffer. Entries usually follow each other in
// the file in directory order, so a local header, its data and the next header mostly come out of
// the same buffer fill: a few large preads instead of several small reads per entry.
class InputBuffer {
public:
    static constexpr std::size_t CAPACITY = 256 * 1024;

    InputBuffer(platform::File const& file, std::uint64_t file_size);

    std::uint64_t file_size() const noexcept { return m_file_size; }

    // The bytes from `offset` on, at most `limit` of them, straight out of the buffer (refilled as
    // needed). Empty only at the end of the file. Read failures are "i/o error: <os text>".
    Result<std::span<std::byte const>> view(std::uint64_t offset, std::uint64_t limit);

    // Exactly out.size() bytes at `offset`; false when the file ends first.
    Result<bool> read_exact(std::uint64_t offset, std::span<std::byte> out);

private:
    Result<void> fill(std::uint64_t offset);

    platform::File const& m_file;
    std::uint64_t m_file_size;
    std::vector<std::byte> m_buffer;
    std::uint64_t m_start = 0;
    std::size_t m_length = 0;
};

// The compressed bytes of one entry, handed out piece by piece.
class CompressedSource {
public:
    CompressedSource(InputBuffer& input, std::uint64_t offset, std::uint64_t size)
        : m_input(input), m_offset(offset), m_remaining(size) {}

    // Makes `piece` the next piece of the entry's compressed bytes; false, with `piece` left as
    // it is, once they are used up (and on every call after that).
    Result<bool> next(std::span<std::byte const>& piece);

private:
    InputBuffer& m_input;
    std::uint64_t m_offset;
    std::uint64_t m_remaining;
};

} // namespace install::zip

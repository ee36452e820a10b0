#include "install/zip/decoders.h"

#include "install/zip/errors.h"
#include "install/zip/lzma_core.h"

#include <algorithm>
#include <cstring>

// ZIP's LZMA entries (method 14). They start with a small header of their own (application note
// 5.8.8): the LZMA SDK's version (2 bytes), the size of the properties (2 bytes, always 5), then
// the properties: one byte for lc/lp/pb and the dictionary size (4 bytes). The raw LZMA stream
// follows. With general-purpose flag bit 1 an end marker closes the data; without it the entry's
// uncompressed size does, and a marker may still follow.
namespace install::zip {

namespace {

constexpr std::size_t HEADER_SIZE = 9;
constexpr std::size_t RANGE_START_SIZE = 5;
constexpr std::uint32_t DICTIONARY_MIN = 4096;

class LzmaDecoder final : public Decoder {
public:
    LzmaDecoder(CompressedSource& source, DecoderMemory& memory, bool end_marker, std::uint64_t uncompressed_size)
        : m_input(source), m_memory(memory), m_end_marker(end_marker), m_uncompressed_size(uncompressed_size) {}

    Result<std::size_t> read(std::span<std::byte> out) override {
        if (m_state == State::Start) {
            if (auto started = start(); !started)
                return Error{started.error()};
            m_state = State::Data;
        }
        std::size_t filled = 0;
        while (filled < out.size() && m_state == State::Data) {
            std::size_t const from = m_core.position();
            std::size_t room = std::min(out.size() - filled, m_core.capacity() - from);
            if (!m_end_marker)
                room = static_cast<std::size_t>(std::min<std::uint64_t>(room, m_uncompressed_size - m_decoded));
            if (room == 0) {
                if (auto ended = end_at_size(); !ended)
                    return Error{ended.error()};
                break;
            }
            if (auto ready = m_input.ensure_symbol(); !ready)
                return Error{ready.error()};
            std::uint8_t const* in = m_input.cursor();
            LzmaCore::Stop const stop = m_core.run(in, m_input.limit(), from + room);
            m_input.set_cursor(in);
            if (m_input.overran())
                return Error{invalid_archive(TRUNCATED_DATA)};
            std::size_t const count = m_core.position() - from;
            if (count > 0)
                std::memcpy(out.data() + filled, m_core.window() + from, count);
            filled += count;
            m_decoded += count;
            m_core.wrap();
            switch (stop) {
            case LzmaCore::Stop::Output:
            case LzmaCore::Stop::Input:
                break;
            case LzmaCore::Stop::EndMarker:
                // With a known size the marker may only come after it.
                if (!m_end_marker)
                    return Error{invalid_archive(CORRUPT_LZMA)};
                if (auto finished = finish(); !finished)
                    return Error{finished.error()};
                break;
            case LzmaCore::Stop::Corrupt:
                return Error{invalid_archive(CORRUPT_LZMA)};
            }
        }
        return filled;
    }

private:
    enum class State { Start, Data, Done };

    Result<void> start() {
        if (auto filled = m_input.refill(); !filled)
            return Error{filled.error()};
        if (m_input.available() < HEADER_SIZE)
            return Error{invalid_archive(TRUNCATED_DATA)};
        std::uint8_t const* header = m_input.cursor();
        std::uint32_t const properties_size = header[2] | (std::uint32_t{header[3]} << 8);
        if (properties_size != 5 || !m_core.set_properties(header[4]))
            return Error{invalid_archive(INVALID_LZMA_HEADER)};
        std::uint32_t const dictionary = header[5] | (std::uint32_t{header[6]} << 8) |
                                         (std::uint32_t{header[7]} << 16) | (std::uint32_t{header[8]} << 24);
        // No match can reach further back than the entry's own size, so a dictionary larger than
        // the entry is never used; sizing it to the entry keeps small entries from reserving the
        // megabytes that the compressor's settings name. As in the common decoders, the size is
        // rounded up to a multiple of 16.
        std::uint64_t const useful = std::max<std::uint64_t>(m_uncompressed_size, DICTIONARY_MIN);
        std::uint64_t size = std::max<std::uint64_t>(std::min<std::uint64_t>(dictionary, useful), DICTIONARY_MIN);
        size = (size + 15) & ~std::uint64_t{15};
        if (!m_core.allocate(m_memory, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFF0u))))
            return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        m_core.reset_dictionary();
        m_core.reset_state();
        std::uint8_t const* in = m_input.cursor() + HEADER_SIZE;
        if (m_input.available() < HEADER_SIZE + RANGE_START_SIZE)
            return Error{invalid_archive(TRUNCATED_DATA)};
        if (!m_core.start_range(in))
            return Error{invalid_archive(CORRUPT_LZMA)};
        m_input.set_cursor(in);
        return {};
    }

    // The entry's size is reached: the stream must end here, flushed, or with a marker.
    Result<void> end_at_size() {
        if (m_core.match_pending())
            return Error{invalid_archive(CORRUPT_LZMA)};
        auto flushed = range_flushed();
        if (!flushed)
            return Error{flushed.error()};
        if (*flushed) {
            m_state = State::Done;
            return {};
        }
        if (auto ready = m_input.ensure_symbol(); !ready)
            return ready;
        std::uint8_t const* in = m_input.cursor();
        bool const marker = m_core.decode_end_marker(in);
        m_input.set_cursor(in);
        if (m_input.overran())
            return Error{invalid_archive(TRUNCATED_DATA)};
        if (!marker)
            return Error{invalid_archive(CORRUPT_LZMA)};
        return finish();
    }

    // After the end marker the range decoder must have been flushed.
    Result<void> finish() {
        auto flushed = range_flushed();
        if (!flushed)
            return Error{flushed.error()};
        if (!*flushed)
            return Error{invalid_archive(CORRUPT_LZMA)};
        m_state = State::Done;
        return {};
    }

    // The range decoder's last normalisation; true when it ended where the encoder flushed it.
    Result<bool> range_flushed() {
        if (auto ready = m_input.ensure_symbol(); !ready)
            return Error{ready.error()};
        std::uint8_t const* in = m_input.cursor();
        bool const flushed = m_core.finish_range(in);
        m_input.set_cursor(in);
        if (m_input.overran())
            return Error{invalid_archive(TRUNCATED_DATA)};
        return flushed;
    }

    LookaheadInput m_input;
    DecoderMemory& m_memory;
    LzmaCore m_core;
    bool m_end_marker;
    std::uint64_t m_uncompressed_size;
    std::uint64_t m_decoded = 0;
    State m_state = State::Start;
};

} // namespace

std::unique_ptr<Decoder> make_lzma_decoder(CompressedSource& source, DecoderMemory& memory, bool end_marker,
                                           std::uint64_t uncompressed_size) {
    return std::make_unique<LzmaDecoder>(source, memory, end_marker, uncompressed_size);
}

} // namespace install::zip

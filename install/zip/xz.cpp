#include "install/zip/decoders.h"

#include "install/zip/crc32.h"
#include "install/zip/errors.h"
#include "install/zip/lzma_core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <lzma.h>

// XZ entries (method 95): one XZ stream. liblzma reads the container around the data (the stream
// header, each block's header, the index and the footer) and keeps its own block decoder for
// blocks that go through other filters or a check it alone computes (SHA-256, the reserved IDs).
// The common block, LZMA2 alone with no check, CRC32 or CRC64, goes through the decoder of our
// own (lzma_core.h), with the check computed here: that is where the time goes.
//
// LZMA2 data is a run of chunks, each opened by a control byte: 0 ends the data; 1 and 2 hold
// up to 64 KiB stored (1 also empties the dictionary); 0x80 and up hold LZMA data that decodes to
// up to 2 MiB, bits 5 and 6 saying what is reset first (nothing; the state; the state and new
// properties; all that and the dictionary). The rules the common decoders enforce are enforced
// here: the first chunk empties the dictionary, the first LZMA chunk after that brings properties,
// and each LZMA chunk uses exactly its compressed bytes and ends with the range decoder flushed.
namespace install::zip {

namespace {

constexpr std::size_t STREAM_HEADER_SIZE = LZMA_STREAM_HEADER_SIZE;

class XzDecoder final : public Decoder {
public:
    XzDecoder(CompressedSource& source, DecoderMemory& memory)
        : m_input(source), m_memory(memory), m_allocator{allocate, release, &memory} {
        m_block_stream.allocator = &m_allocator;
        m_filters.fill({LZMA_VLI_UNKNOWN, nullptr});
    }
    ~XzDecoder() override {
        lzma_end(&m_block_stream);
        lzma_filters_free(m_filters.data(), &m_allocator);
        if (m_index_hash != nullptr)
            lzma_index_hash_end(m_index_hash, &m_allocator);
    }
    XzDecoder(XzDecoder const&) = delete;
    XzDecoder& operator=(XzDecoder const&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) override {
        std::size_t filled = 0;
        while (filled < out.size() && m_state != State::Done) {
            Result<void> step;
            switch (m_state) {
            case State::StreamHeader:
                step = read_stream_header();
                break;
            case State::BlockHeader:
                step = read_block_header();
                break;
            case State::Chunk:
                step = read_chunk_header();
                break;
            case State::Lzma:
                step = decode_lzma(out, filled);
                break;
            case State::Stored:
                step = copy_stored(out, filled);
                break;
            case State::BlockEnd:
                step = read_block_end();
                break;
            case State::LibraryBlock:
                step = decode_with_library(out, filled);
                break;
            case State::Index:
                step = read_index();
                break;
            case State::Footer:
                step = read_footer();
                break;
            case State::Done:
                break;
            }
            if (!step)
                return Error{step.error()};
        }
        return filled;
    }

private:
    enum class State { StreamHeader, BlockHeader, Chunk, Lzma, Stored, BlockEnd, LibraryBlock, Index, Footer, Done };

    static Error corrupt() { return Error{invalid_archive(CORRUPT_XZ)}; }
    static Error truncated() { return Error{invalid_archive(TRUNCATED_DATA)}; }

    // Refills the buffer when fewer than `count` bytes are past the cursor and more may come.
    Result<void> look_ahead(std::size_t count) {
        if (m_input.available() < count && !m_input.done())
            return m_input.refill();
        return {};
    }

    // At least `count` bytes past the cursor; "ends early" when the entry ends first.
    Result<void> need(std::size_t count) {
        if (auto filled = look_ahead(count); !filled)
            return filled;
        if (m_input.available() < count)
            return truncated();
        return {};
    }

    // What the sizes in the block's header still allow, as the common decoders check them: the
    // data must not go past either.
    std::uint64_t compressed_room() const {
        if (m_block.compressed_size == LZMA_VLI_UNKNOWN)
            return UINT64_MAX;
        return m_block.compressed_size > m_block_compressed ? m_block.compressed_size - m_block_compressed : 0;
    }
    std::uint64_t uncompressed_room() const {
        if (m_block.uncompressed_size == LZMA_VLI_UNKNOWN)
            return UINT64_MAX;
        return m_block.uncompressed_size > m_block_uncompressed ? m_block.uncompressed_size - m_block_uncompressed : 0;
    }

    // `count` more bytes of the block's data past the cursor, as need(); damage when the block's
    // header said its data ends first.
    Result<void> need_data(std::size_t count) {
        if (compressed_room() < count)
            return corrupt();
        return need(count);
    }

    // Takes `count` bytes of the block's data (for its size) and of the stream.
    std::uint8_t const* take(std::size_t count) {
        std::uint8_t const* at = m_input.cursor();
        m_input.set_cursor(at + count);
        m_block_compressed += count;
        return at;
    }

    Result<void> read_stream_header() {
        if (auto ready = need(STREAM_HEADER_SIZE); !ready)
            return ready;
        if (lzma_stream_header_decode(&m_flags, m_input.cursor()) != LZMA_OK)
            return corrupt();
        m_input.set_cursor(m_input.cursor() + STREAM_HEADER_SIZE);
        m_index_hash = lzma_index_hash_init(nullptr, &m_allocator);
        if (m_index_hash == nullptr)
            return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        m_state = State::BlockHeader;
        return {};
    }

    Result<void> read_block_header() {
        if (auto ready = need(1); !ready)
            return ready;
        if (*m_input.cursor() == 0) {
            m_state = State::Index;
            return {};
        }
        lzma_filters_free(m_filters.data(), &m_allocator);
        m_block = {};
        m_block.version = 1;
        m_block.check = m_flags.check;
        m_block.header_size = lzma_block_header_size_decode(*m_input.cursor());
        m_block.filters = m_filters.data();
        if (auto ready = need(m_block.header_size); !ready)
            return ready;
        lzma_ret const status = lzma_block_header_decode(&m_block, &m_allocator, m_input.cursor());
        if (status == LZMA_MEM_ERROR)
            return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        if (status != LZMA_OK)
            return corrupt();
        bool const ours = m_filters[0].id == LZMA_FILTER_LZMA2 && m_filters[1].id == LZMA_VLI_UNKNOWN &&
                          (m_flags.check == LZMA_CHECK_NONE || m_flags.check == LZMA_CHECK_CRC32 ||
                           m_flags.check == LZMA_CHECK_CRC64);
        if (!ours) {
            lzma_ret const started = lzma_block_decoder(&m_block_stream, &m_block);
            if (started == LZMA_MEM_ERROR)
                return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
            if (started != LZMA_OK)
                return corrupt();
            m_input.set_cursor(m_input.cursor() + m_block.header_size);
            m_state = State::LibraryBlock;
            return {};
        }
        auto const* options = static_cast<lzma_options_lzma const*>(m_filters[0].options);
        std::uint64_t size = std::max<std::uint64_t>(options->dict_size, LZMA_DICT_SIZE_MIN);
        size = std::min<std::uint64_t>((size + 15) & ~std::uint64_t{15}, 0xFFFFFFF0u);
        if (!m_core || m_dictionary != size) {
            m_core.reset();
            m_core = std::make_unique<LzmaCore>();
            if (!m_core->allocate(m_memory, static_cast<std::uint32_t>(size)))
                return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
            m_dictionary = size;
        }
        m_input.set_cursor(m_input.cursor() + m_block.header_size);
        m_block_compressed = 0;
        m_block_uncompressed = 0;
        m_crc32 = 0;
        m_crc64 = 0;
        m_need_dictionary_reset = true;
        m_need_properties = true;
        m_state = State::Chunk;
        return {};
    }

    Result<void> read_chunk_header() {
        if (auto ready = need_data(1); !ready)
            return ready;
        unsigned const control = *m_input.cursor();
        if (control == 0x00) {
            take(1);
            m_state = State::BlockEnd;
            return {};
        }
        if (control >= 0xE0 || control == 0x01) {
            m_need_properties = true;
            m_need_dictionary_reset = false;
            m_core->reset_dictionary();
        } else if (m_need_dictionary_reset) {
            return corrupt();
        }
        if (control < 0x80) {
            if (control > 0x02)
                return corrupt();
            if (auto ready = need_data(3); !ready)
                return ready;
            std::uint8_t const* header = take(3);
            m_chunk_uncompressed = ((std::size_t{header[1]} << 8) | header[2]) + 1;
            m_state = State::Stored;
            return {};
        }
        std::size_t const header_size = control >= 0xC0 ? 6 : 5;
        if (control < 0xC0 && m_need_properties)
            return corrupt();
        if (auto ready = need_data(header_size); !ready)
            return ready;
        std::uint8_t const* header = take(header_size);
        m_chunk_uncompressed = ((std::size_t{control & 0x1Fu} << 16) | (std::size_t{header[1]} << 8) | header[2]) + 1;
        m_chunk_compressed = static_cast<std::int64_t>(((std::size_t{header[3]} << 8) | header[4]) + 1);
        if (control >= 0xC0) {
            if (!m_core->set_properties(header[5]))
                return corrupt();
            m_need_properties = false;
            m_core->reset_state();
        } else if (control >= 0xA0) {
            m_core->reset_state();
        }
        // Each LZMA chunk starts the range decoder afresh.
        if (m_chunk_compressed < 5)
            return corrupt();
        if (auto ready = need_data(5); !ready)
            return ready;
        std::uint8_t const* in = m_input.cursor();
        if (!m_core->start_range(in))
            return corrupt();
        take(5);
        m_chunk_compressed -= 5;
        m_state = State::Lzma;
        return {};
    }

    // Hands out the window's bytes from `from` on, up to the current position.
    void hand_out(std::size_t from, std::span<std::byte> out, std::size_t& filled) {
        std::size_t const count = m_core->position() - from;
        if (count == 0)
            return;
        std::span<std::byte const> const bytes{reinterpret_cast<std::byte const*>(m_core->window() + from), count};
        std::memcpy(out.data() + filled, bytes.data(), count);
        filled += count;
        m_block_uncompressed += count;
        if (m_flags.check == LZMA_CHECK_CRC32)
            m_crc32 = update_crc32(m_crc32, bytes);
        else if (m_flags.check == LZMA_CHECK_CRC64)
            m_crc64 = update_crc64(m_crc64, bytes);
        m_core->wrap();
    }

    Result<void> decode_lzma(std::span<std::byte> out, std::size_t& filled) {
        if (m_chunk_uncompressed == 0) {
            // The chunk's last byte is out: its compressed bytes must be used up exactly, with
            // the range decoder flushed.
            if (m_core->match_pending())
                return corrupt();
            if (auto ready = look_ahead(LookaheadInput::MARGIN); !ready)
                return ready;
            std::uint8_t const* in = m_input.cursor();
            bool const flushed = m_core->finish_range(in);
            std::size_t const used = static_cast<std::size_t>(in - m_input.cursor());
            m_input.set_cursor(in);
            m_block_compressed += used;
            m_chunk_compressed -= static_cast<std::int64_t>(used);
            if (m_input.overran())
                return truncated();
            if (!flushed || m_chunk_compressed != 0)
                return corrupt();
            m_state = State::Chunk;
            return {};
        }
        if (auto ready = m_input.ensure_symbol(); !ready)
            return ready;
        if (uncompressed_room() == 0)
            return corrupt();
        std::size_t const from = m_core->position();
        std::size_t const room = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::min({out.size() - filled, m_core->capacity() - from, m_chunk_uncompressed}), uncompressed_room()));
        std::uint8_t const* in = m_input.cursor();
        // A symbol may start only within the chunk's compressed bytes, and within the block's.
        std::int64_t const allowed = static_cast<std::int64_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(m_chunk_compressed), compressed_room()));
        std::uint8_t const* limit = m_input.limit();
        if (allowed < limit - in)
            limit = in + allowed;
        LzmaCore::Stop const stop = m_core->run(in, limit, from + room);
        std::size_t const used = static_cast<std::size_t>(in - m_input.cursor());
        m_input.set_cursor(in);
        m_block_compressed += used;
        m_chunk_compressed -= static_cast<std::int64_t>(used);
        if (m_input.overran())
            return truncated();
        switch (stop) {
        case LzmaCore::Stop::Output:
            break;
        case LzmaCore::Stop::Input:
            // Past its compressed bytes with output still owed, the chunk is damaged.
            if (static_cast<std::int64_t>(used) > allowed)
                return corrupt();
            break;
        case LzmaCore::Stop::EndMarker:
        case LzmaCore::Stop::Corrupt:
            return corrupt();
        }
        m_chunk_uncompressed -= m_core->position() - from;
        hand_out(from, out, filled);
        return {};
    }

    Result<void> copy_stored(std::span<std::byte> out, std::size_t& filled) {
        if (m_chunk_uncompressed == 0) {
            m_state = State::Chunk;
            return {};
        }
        if (uncompressed_room() == 0)
            return corrupt();
        if (auto ready = need_data(1); !ready)
            return ready;
        std::size_t const from = m_core->position();
        std::size_t const count = static_cast<std::size_t>(
            std::min<std::uint64_t>({out.size() - filled, m_core->capacity() - from, m_chunk_uncompressed,
                                     m_input.available(), compressed_room(), uncompressed_room()}));
        m_core->append({take(count), count});
        m_chunk_uncompressed -= count;
        hand_out(from, out, filled);
        return {};
    }

    // After the data: padding to a multiple of four, the check, and the sizes the header named.
    Result<void> read_block_end() {
        if (m_block.compressed_size != LZMA_VLI_UNKNOWN && m_block.compressed_size != m_block_compressed)
            return corrupt();
        if (m_block.uncompressed_size != LZMA_VLI_UNKNOWN && m_block.uncompressed_size != m_block_uncompressed)
            return corrupt();
        std::size_t const padding = (4 - m_block_compressed % 4) % 4;
        std::size_t const check_size = lzma_check_size(m_flags.check);
        if (auto ready = need(padding + check_size); !ready)
            return ready;
        std::uint8_t const* at = m_input.cursor();
        for (std::size_t i = 0; i < padding; ++i) {
            if (at[i] != 0)
                return corrupt();
        }
        std::array<std::uint8_t, 8> check{};
        for (std::size_t i = 0; i < 4; ++i)
            check[i] = static_cast<std::uint8_t>(m_crc32 >> (8 * i));
        if (m_flags.check == LZMA_CHECK_CRC64) {
            for (std::size_t i = 0; i < 8; ++i)
                check[i] = static_cast<std::uint8_t>(m_crc64 >> (8 * i));
        }
        if (check_size > 0 && std::memcmp(at + padding, check.data(), check_size) != 0)
            return corrupt();
        m_input.set_cursor(at + padding + check_size);
        std::uint64_t const unpadded = m_block.header_size + m_block_compressed + check_size;
        return append_record(unpadded, m_block_uncompressed);
    }

    Result<void> append_record(lzma_vli unpadded, lzma_vli uncompressed) {
        lzma_ret const status = lzma_index_hash_append(m_index_hash, unpadded, uncompressed);
        if (status != LZMA_OK)
            return corrupt();
        m_state = State::BlockHeader;
        return {};
    }

    Result<void> decode_with_library(std::span<std::byte> out, std::size_t& filled) {
        if (auto ready = look_ahead(LookaheadInput::MARGIN); !ready)
            return ready;
        std::size_t const available = m_input.available();
        m_block_stream.next_in = m_input.cursor();
        m_block_stream.avail_in = available;
        m_block_stream.next_out = reinterpret_cast<std::uint8_t*>(out.data() + filled);
        m_block_stream.avail_out = out.size() - filled;
        lzma_ret const status = lzma_code(&m_block_stream, m_input.done() ? LZMA_FINISH : LZMA_RUN);
        std::size_t const used = available - m_block_stream.avail_in;
        std::size_t const written = out.size() - filled - m_block_stream.avail_out;
        m_input.set_cursor(m_input.cursor() + used);
        filled += written;
        switch (status) {
        case LZMA_STREAM_END:
            return append_record(lzma_block_unpadded_size(&m_block), m_block.uncompressed_size);
        case LZMA_OK:
        case LZMA_BUF_ERROR:
            if (used == 0 && written == 0) {
                if (m_input.available() == 0 && m_input.done())
                    return truncated();
                if (m_input.done() || m_input.available() >= LookaheadInput::MARGIN)
                    return corrupt();
            }
            return {};
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        default:
            return corrupt();
        }
    }

    Result<void> read_index() {
        if (auto ready = need(1); !ready)
            return ready;
        std::size_t const available = m_input.available();
        std::size_t position = 0;
        lzma_ret const status = lzma_index_hash_decode(m_index_hash, m_input.cursor(), &position, available);
        m_input.set_cursor(m_input.cursor() + position);
        if (status == LZMA_STREAM_END) {
            m_state = State::Footer;
            return {};
        }
        if (status != LZMA_OK)
            return corrupt();
        if (m_input.done())
            return truncated();
        return {};
    }

    Result<void> read_footer() {
        if (auto ready = need(STREAM_HEADER_SIZE); !ready)
            return ready;
        lzma_stream_flags footer{};
        if (lzma_stream_footer_decode(&footer, m_input.cursor()) != LZMA_OK)
            return corrupt();
        if (lzma_index_hash_size(m_index_hash) != footer.backward_size ||
            lzma_stream_flags_compare(&m_flags, &footer) != LZMA_OK)
            return corrupt();
        m_input.set_cursor(m_input.cursor() + STREAM_HEADER_SIZE);
        m_state = State::Done;
        return {};
    }

    static void* allocate(void* memory, std::size_t count, std::size_t size) {
        // liblzma always asks for one item; a product that overflows is refused like a failed malloc.
        if (size != 0 && count > SIZE_MAX / size)
            return nullptr;
        return static_cast<DecoderMemory*>(memory)->allocate(count * size);
    }
    static void release(void* memory, void* block) { static_cast<DecoderMemory*>(memory)->release(block); }

    LookaheadInput m_input;
    DecoderMemory& m_memory;
    lzma_allocator m_allocator;
    State m_state = State::StreamHeader;
    lzma_stream_flags m_flags{};
    lzma_index_hash* m_index_hash = nullptr;
    lzma_block m_block{};
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> m_filters{};
    lzma_stream m_block_stream = LZMA_STREAM_INIT;

    std::unique_ptr<LzmaCore> m_core;
    std::uint64_t m_dictionary = 0;
    bool m_need_dictionary_reset = true;
    bool m_need_properties = true;
    std::size_t m_chunk_uncompressed = 0;
    std::int64_t m_chunk_compressed = 0;
    std::uint64_t m_block_compressed = 0;
    std::uint64_t m_block_uncompressed = 0;
    std::uint32_t m_crc32 = 0;
    std::uint64_t m_crc64 = 0;
};

} // namespace

std::unique_ptr<Decoder> make_xz_decoder(CompressedSource& source, DecoderMemory& memory) {
    return std::make_unique<XzDecoder>(source, memory);
}

} // namespace install::zip

#pragma once

#include "common/result.h"
#include "install/zip/input.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace install::zip {

class DecoderMemory;

// An entry's compressed bytes copied into one buffer with zero bytes after the last one, so that
// the LZMA decoder may read a whole symbol's worth ahead without asking at every bit whether
// input is left. Reading into the zeros means the stream was cut short.
class LookaheadInput {
public:
    // More bytes than one LZMA symbol and the normalisation after it can use (49).
    static constexpr std::size_t MARGIN = 64;

    explicit LookaheadInput(CompressedSource& source) : m_source(source) {}

    // Moves what is left to the front and appends more of the entry, until the buffer is full or
    // the entry ends. Afterwards at least MARGIN bytes are readable past the cursor unless done().
    Result<void> refill();
    // Refills only when a symbol starting at the cursor might need bytes not yet in the buffer.
    Result<void> ensure_symbol() {
        if (m_cursor > limit() && !m_done)
            return refill();
        return {};
    }
    // True once every byte of the entry is in the buffer.
    bool done() const noexcept { return m_done; }
    std::uint8_t const* cursor() const noexcept { return m_cursor; }
    void set_cursor(std::uint8_t const* cursor) noexcept { m_cursor = cursor; }
    // The end of the entry's bytes in the buffer; the padding follows.
    std::uint8_t const* end() const noexcept { return m_buffer.data() + m_length; }
    std::size_t available() const noexcept { return static_cast<std::size_t>(end() - m_cursor); }
    // Where a symbol may still start: a symbol started before it has its bytes in the buffer.
    std::uint8_t const* limit() const noexcept { return m_done ? end() : end() - MARGIN; }
    // True when the decoder read into the padding after the entry's last byte.
    bool overran() const noexcept { return m_done && m_cursor > end(); }

private:
    static constexpr std::size_t CAPACITY = 64 * 1024;

    CompressedSource& m_source;
    std::array<std::uint8_t, CAPACITY + MARGIN> m_buffer; // written before it is read
    std::uint8_t const* m_cursor = m_buffer.data();
    std::size_t m_length = 0;
    std::span<std::byte const> m_piece;
    bool m_done = false;
};

// The LZMA decoder proper: the range decoder, the adaptive probabilities and the dictionary
// window, shared by ZIP's LZMA entries and the LZMA2 chunks of XZ. It decodes into the window and
// leaves handing the bytes on, the stream's framing and its end to its callers.
class LzmaCore {
public:
    enum class Stop {
        Output,    // the output limit was reached (a match may still be pending)
        Input,     // the next symbol might need bytes past the input limit
        EndMarker, // the end-of-stream marker was decoded
        Corrupt,   // a match reaches before the window's start
    };

    LzmaCore() = default;
    ~LzmaCore();
    LzmaCore(LzmaCore const&) = delete;
    LzmaCore& operator=(LzmaCore const&) = delete;

    // Takes a window for matches up to `dictionary` bytes back from `memory`, which must outlive
    // the decoder; false when there is not enough memory.
    bool allocate(DecoderMemory& memory, std::uint32_t dictionary);
    // Forgets the window's contents: no match may reach before this point.
    void reset_dictionary() noexcept;
    // lc, lp and pb from one properties byte; false when they are out of range (lc + lp above 4
    // included, which is what LZMA2 allows and the common LZMA decoders accept).
    bool set_properties(unsigned properties) noexcept;
    // Back to the initial probabilities, state and distances.
    void reset_state() noexcept;
    // Starts the range decoder on five bytes, the first of which must be zero.
    bool start_range(std::uint8_t const*& in) noexcept;
    // Decodes whole symbols while the next one starts at or before `in_limit` and the window
    // position is below `out_limit` (at most the window's capacity).
    Stop run(std::uint8_t const*& in, std::uint8_t const* in_limit, std::size_t out_limit) noexcept;
    // After the last symbol: the range decoder's final normalisation, then whether it ended where
    // the encoder flushed it (its code is zero).
    bool finish_range(std::uint8_t const*& in) noexcept;
    // When the data may end with a marker after a known size: decodes one symbol, which must be
    // the marker. False for anything else. The window position must be below capacity().
    bool decode_end_marker(std::uint8_t const*& in) noexcept;
    // Copies stored bytes into the window (LZMA2's uncompressed chunks); the caller keeps
    // position() + bytes.size() within the capacity.
    void append(std::span<std::uint8_t const> bytes) noexcept;

    bool match_pending() const noexcept { return m_pending != 0; }
    // Window position of the next byte; it wraps to 0 only through wrap().
    std::size_t position() const noexcept { return m_position; }
    std::size_t capacity() const noexcept { return m_capacity; }
    std::uint8_t const* window() const noexcept { return m_window; }
    // Goes back to the window's start once position() reached capacity().
    void wrap() noexcept;

private:
    struct LengthProbabilities {
        std::uint16_t choice;
        std::uint16_t choice2;
        std::array<std::array<std::uint16_t, 8>, 16> low;
        std::array<std::array<std::uint16_t, 8>, 16> mid;
        std::array<std::uint16_t, 256> high;
    };
    // Everything but the literal coders, which are reset only as far as lc + lp use them.
    struct Probabilities {
        std::array<std::array<std::uint16_t, 16>, 12> is_match;
        std::array<std::uint16_t, 12> is_rep;
        std::array<std::uint16_t, 12> is_rep0;
        std::array<std::uint16_t, 12> is_rep1;
        std::array<std::uint16_t, 12> is_rep2;
        std::array<std::array<std::uint16_t, 16>, 12> is_rep0_long;
        std::array<std::array<std::uint16_t, 64>, 4> distance_slot;
        std::array<std::uint16_t, 114> distance_special;
        std::array<std::uint16_t, 16> align;
        LengthProbabilities match_length;
        LengthProbabilities rep_length;
    };

    void copy_match(std::size_t& position, std::size_t out_limit) noexcept;

    DecoderMemory* m_memory = nullptr;
    std::uint8_t* m_window = nullptr;
    std::size_t m_capacity = 0;   // the circular window's size: the dictionary and some slack
    std::size_t m_dictionary = 0; // the farthest a match may reach back
    std::size_t m_position = 0;
    std::size_t m_full = 0;     // bytes of history a match may use, up to the dictionary
    std::uint32_t m_stream = 0; // position in the stream, modulo 2^32, for the pb and lp bits
    std::uint32_t m_range = 0;
    std::uint32_t m_code = 0;
    unsigned m_state = 0;
    std::array<std::uint32_t, 4> m_reps{};
    std::uint32_t m_pending = 0; // bytes of the last match still to copy
    unsigned m_lc = 0;
    unsigned m_lp = 0;
    unsigned m_pb = 0;
    // Set by reset_state() before the first symbol.
    Probabilities m_probabilities;
    std::array<std::uint16_t, 0x300 << 4> m_literals;
};

} // namespace install::zip

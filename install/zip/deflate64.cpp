#include "install/zip/decoders.h"

#include "install/zip/errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

// Deflate64 ("enhanced deflate", method 9) is Deflate with a 64 KiB window: length symbol 285
// takes 16 extra bits on a base of 3 instead of meaning 258, and distance symbols 30 and 31
// reach back up to 65536 bytes. zlib does not decode it, so it is decoded here.
namespace install::zip {

namespace {

constexpr unsigned MAX_BITS = 15;
constexpr unsigned FAST_BITS = 10;
constexpr std::size_t WINDOW_SIZE = 65536;

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> DISTANCE_BASE = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DISTANCE_EXTRA = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Base and extra-bit count of each length and distance symbol in one word (base | extra << 16), so
// that the decoding loop finds both with one load.
constexpr std::array<std::uint32_t, 29> make_length_codes() {
    std::array<std::uint32_t, 29> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = LENGTH_BASE[i] | (std::uint32_t{LENGTH_EXTRA[i]} << 16);
    return codes;
}
constexpr std::array<std::uint32_t, 32> make_distance_codes() {
    std::array<std::uint32_t, 32> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = DISTANCE_BASE[i] | (std::uint32_t{DISTANCE_EXTRA[i]} << 16);
    return codes;
}
constexpr auto LENGTH_CODES = make_length_codes();
constexpr auto DISTANCE_CODES = make_distance_codes();

constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a lookup table for codes up to FAST_BITS long, and the counts and
// sorted symbols to walk the longer ones bit by bit.
class Huffman {
public:
    // False for an over-subscribed set of lengths. Incomplete sets are allowed (a single distance
    // code is common); a code that is not in the set fails when it is met.
    bool build(std::uint8_t const* lengths, std::size_t count) {
        m_count.fill(0);
        for (std::size_t i = 0; i < count; ++i)
            ++m_count[lengths[i]];
        m_count[0] = 0;
        int left = 1;
        for (unsigned length = 1; length <= MAX_BITS; ++length) {
            left <<= 1;
            left -= m_count[length];
            if (left < 0)
                return false;
        }
        std::array<std::uint16_t, MAX_BITS + 2> offsets{};
        for (unsigned length = 1; length <= MAX_BITS; ++length)
            offsets[length + 1] = static_cast<std::uint16_t>(offsets[length] + m_count[length]);
        m_symbols.fill(0);
        for (std::size_t symbol = 0; symbol < count; ++symbol)
            if (lengths[symbol] != 0)
                m_symbols[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);

        m_fast.fill(0);
        std::uint32_t code = 0;
        std::size_t index = 0;
        for (unsigned length = 1; length <= MAX_BITS; ++length) {
            for (unsigned k = 0; k < m_count[length]; ++k, ++code, ++index) {
                if (length > FAST_BITS)
                    continue;
                // Deflate sends codes from their most significant bit on, and the bit buffer
                // holds the stream's first bit lowest, so the table is indexed by reversed codes.
                std::uint32_t reversed = 0;
                for (unsigned bit = 0; bit < length; ++bit)
                    reversed |= ((code >> bit) & 1u) << (length - 1 - bit);
                std::uint16_t const entry = static_cast<std::uint16_t>((m_symbols[index] << 4) | length);
                for (std::uint32_t slot = reversed; slot < (1u << FAST_BITS); slot += 1u << length)
                    m_fast[slot] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The lookup table's entry for the front of `bits`: symbol << 4 | code length, or 0 for a code
    // longer than FAST_BITS or none at all (decode() tells which).
    std::uint16_t fast(std::uint64_t bits) const { return m_fast[bits & ((1u << FAST_BITS) - 1)]; }

    // The symbol at the front of `bits` and the length of its code, or nothing when no code of
    // the set matches.
    std::optional<std::pair<unsigned, unsigned>> decode(std::uint64_t bits) const {
        std::uint16_t const entry = m_fast[bits & ((1u << FAST_BITS) - 1)];
        if (entry != 0)
            return std::pair<unsigned, unsigned>{entry >> 4, entry & 15u};
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned length = 1; length <= MAX_BITS; ++length) {
            code |= static_cast<int>(bits & 1u);
            bits >>= 1;
            int const count = m_count[length];
            if (code - count < first)
                return std::pair<unsigned, unsigned>{m_symbols[static_cast<std::size_t>(index + (code - first))],
                                                     length};
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return std::nullopt;
    }

private:
    std::array<std::uint16_t, MAX_BITS + 1> m_count{};
    std::array<std::uint16_t, 288> m_symbols{};
    std::array<std::uint16_t, 1u << FAST_BITS> m_fast{};
};

// Decodes into one buffer that holds the last 64 KiB (the window) followed by fresh output, so that
// literals and matches are plain stores and copies, and hands the fresh output out from there.
class Deflate64Decoder final : public Decoder {
public:
    explicit Deflate64Decoder(CompressedSource& source)
        : m_source(source), m_buffer(DECODE_LIMIT + MAX_MATCH + COPY_SLACK) {}

    Result<std::size_t> read(std::span<std::byte> out) override {
        std::size_t produced = 0;
        while (produced < out.size()) {
            if (m_read < m_write) {
                std::size_t const count = std::min(m_write - m_read, out.size() - produced);
                std::memcpy(out.data() + produced, m_buffer.data() + m_read, count);
                m_read += count;
                produced += count;
                continue;
            }
            if (m_state == State::Done)
                break;
            if (m_write >= DECODE_LIMIT) {
                // Everything was handed out: keep only the window and decode after it.
                std::memmove(m_buffer.data(), m_buffer.data() + m_write - WINDOW_SIZE, WINDOW_SIZE);
                m_read = m_write = WINDOW_SIZE;
            }
            if (auto decoded = decode(); !decoded)
                return Error{decoded.error()};
        }
        return produced;
    }

private:
    enum class State { BlockHeader, Stored, Codes, Done };

    // Decoding stops once this much is in the buffer; one more match may run past it, by up to
    // COPY_SLACK bytes more where it is copied 8 bytes a step. The window moves back to the front
    // once per DECODE_LIMIT - WINDOW_SIZE bytes of output, a quarter of a byte moved per byte
    // decoded; with 64 KiB of fresh output a round it was one byte moved per byte.
    static constexpr std::size_t DECODE_LIMIT = WINDOW_SIZE + 256 * 1024;
    static constexpr std::size_t MAX_MATCH = 65538;
    static constexpr std::size_t COPY_SLACK = 16;

    // Moves whole bytes from the input into the bit buffer while it has room for them. Only whole
    // bytes are loaded, so stored blocks can take bytes straight from the input. Above m_bit_count
    // the buffer holds zeros or a look-ahead of the next input bytes (see refill), which the next
    // load puts there again.
    void load_bytes() {
        std::size_t const room = (64 - m_bit_count) >> 3;
        std::size_t const count = std::min(room, m_input.size());
        for (std::size_t i = 0; i < count; ++i) {
            m_bits |= static_cast<std::uint64_t>(m_input[i]) << m_bit_count;
            m_bit_count += 8;
        }
        m_input = m_input.subspan(count);
    }

    // Tops the bit buffer up to at least `count` bits; fails when the compressed data ends first.
    Result<void> need(unsigned count) {
        while (m_bit_count < count) {
            if (m_input.empty()) {
                auto fetched = m_source.next(m_input);
                if (!fetched)
                    return Error{fetched.error()};
                if (!*fetched)
                    return Error{invalid_archive(TRUNCATED_DATA)};
            }
            load_bytes();
        }
        return {};
    }

    // Fills the bit buffer as far as the input allows, without failing at its end: a symbol's
    // code length is only known once it is decoded.
    Result<void> top_up() {
        while (m_bit_count <= 56) {
            if (m_input.empty()) {
                auto fetched = m_source.next(m_input);
                if (!fetched)
                    return Error{fetched.error()};
                if (!*fetched)
                    return {};
            }
            load_bytes();
        }
        return {};
    }

    std::uint32_t take(unsigned count) {
        auto const value = static_cast<std::uint32_t>(m_bits & ((std::uint64_t{1} << count) - 1));
        m_bits >>= count;
        m_bit_count -= count;
        return value;
    }

    Result<std::uint32_t> bits(unsigned count) {
        if (m_bit_count < count) {
            if (auto filled = need(count); !filled)
                return Error{filled.error()};
        }
        return take(count);
    }

    Result<unsigned> symbol(Huffman const& code) {
        if (m_bit_count < MAX_BITS) {
            if (auto filled = top_up(); !filled)
                return Error{filled.error()};
        }
        auto const found = code.decode(m_bits);
        if (!found)
            return Error{invalid_archive(m_bit_count < MAX_BITS ? TRUNCATED_DATA : CORRUPT_DEFLATE64)};
        if (found->second > m_bit_count)
            return Error{invalid_archive(TRUNCATED_DATA)};
        take(found->second);
        return found->first;
    }

    Result<void> decode() {
        while (m_write < DECODE_LIMIT && m_state != State::Done) {
            Result<void> stepped = Result<void>{};
            switch (m_state) {
            case State::BlockHeader:
                stepped = read_block_header();
                break;
            case State::Stored:
                stepped = copy_stored();
                break;
            case State::Codes:
                stepped = decode_codes();
                break;
            case State::Done:
                break;
            }
            if (!stepped)
                return stepped;
        }
        return {};
    }

    Result<void> read_block_header() {
        if (m_final_block_done) {
            m_state = State::Done;
            return {};
        }
        auto header = bits(3);
        if (!header)
            return Error{header.error()};
        m_final = (*header & 1u) != 0;
        switch (*header >> 1) {
        case 0: {
            take(m_bit_count % 8);
            auto lengths = bits(32);
            if (!lengths)
                return Error{lengths.error()};
            std::uint32_t const length = *lengths & 0xFFFFu;
            if ((*lengths >> 16) != (~length & 0xFFFFu))
                return Error{invalid_archive(CORRUPT_DEFLATE64)};
            m_stored_left = length;
            m_state = State::Stored;
            return {};
        }
        case 1:
            build_fixed_codes();
            m_state = State::Codes;
            return {};
        case 2:
            if (auto built = read_dynamic_codes(); !built)
                return built;
            m_state = State::Codes;
            return {};
        default:
            return Error{invalid_archive(CORRUPT_DEFLATE64)};
        }
    }

    void build_fixed_codes() {
        std::array<std::uint8_t, 288> lengths{};
        for (std::size_t i = 0; i < 144; ++i)
            lengths[i] = 8;
        for (std::size_t i = 144; i < 256; ++i)
            lengths[i] = 9;
        for (std::size_t i = 256; i < 280; ++i)
            lengths[i] = 7;
        for (std::size_t i = 280; i < 288; ++i)
            lengths[i] = 8;
        m_literals.build(lengths.data(), lengths.size());
        std::array<std::uint8_t, 32> distances{};
        distances.fill(5);
        m_distances.build(distances.data(), distances.size());
    }

    Result<void> read_dynamic_codes() {
        auto counts = bits(14);
        if (!counts)
            return Error{counts.error()};
        std::size_t const literal_count = (*counts & 31u) + 257;
        std::size_t const distance_count = ((*counts >> 5) & 31u) + 1;
        std::size_t const length_code_count = (*counts >> 10) + 4;

        std::array<std::uint8_t, 19> code_lengths{};
        for (std::size_t i = 0; i < length_code_count; ++i) {
            auto length = bits(3);
            if (!length)
                return Error{length.error()};
            code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(*length);
        }
        Huffman length_code;
        if (!length_code.build(code_lengths.data(), code_lengths.size()))
            return Error{invalid_archive(CORRUPT_DEFLATE64)};

        std::array<std::uint8_t, 288 + 32> lengths{};
        std::size_t const total = literal_count + distance_count;
        std::size_t filled = 0;
        while (filled < total) {
            auto code = symbol(length_code);
            if (!code)
                return Error{code.error()};
            if (*code < 16) {
                lengths[filled++] = static_cast<std::uint8_t>(*code);
                continue;
            }
            std::uint8_t repeated = 0;
            std::uint32_t times = 0;
            if (*code == 16) {
                if (filled == 0)
                    return Error{invalid_archive(CORRUPT_DEFLATE64)};
                repeated = lengths[filled - 1];
                auto extra = bits(2);
                if (!extra)
                    return Error{extra.error()};
                times = 3 + *extra;
            } else if (*code == 17) {
                auto extra = bits(3);
                if (!extra)
                    return Error{extra.error()};
                times = 3 + *extra;
            } else {
                auto extra = bits(7);
                if (!extra)
                    return Error{extra.error()};
                times = 11 + *extra;
            }
            if (filled + times > total)
                return Error{invalid_archive(CORRUPT_DEFLATE64)};
            std::memset(lengths.data() + filled, repeated, times);
            filled += times;
        }
        // Without an end-of-block code the block could never end.
        if (lengths[256] == 0)
            return Error{invalid_archive(CORRUPT_DEFLATE64)};
        if (!m_literals.build(lengths.data(), literal_count) ||
            !m_distances.build(lengths.data() + literal_count, distance_count))
            return Error{invalid_archive(CORRUPT_DEFLATE64)};
        return {};
    }

    void finish_block() {
        m_state = State::BlockHeader;
        if (m_final)
            m_final_block_done = true;
    }

    Result<void> copy_stored() {
        // Whole bytes still in the bit buffer come first: it was aligned to a byte boundary.
        while (m_stored_left > 0 && m_bit_count >= 8 && m_write < DECODE_LIMIT) {
            m_buffer[m_write++] = static_cast<std::byte>(take(8));
            ++m_total;
            --m_stored_left;
        }
        // The bytes below come straight from the input, so no look-ahead of them may stay behind.
        if (m_bit_count == 0)
            m_bits = 0;
        while (m_stored_left > 0 && m_write < DECODE_LIMIT) {
            if (m_input.empty()) {
                auto fetched = m_source.next(m_input);
                if (!fetched)
                    return Error{fetched.error()};
                if (!*fetched)
                    return Error{invalid_archive(TRUNCATED_DATA)};
            }
            std::size_t const count =
                std::min<std::size_t>({std::size_t{m_stored_left}, DECODE_LIMIT - m_write, m_input.size()});
            std::memcpy(m_buffer.data() + m_write, m_input.data(), count);
            m_input = m_input.subspan(count);
            m_write += count;
            m_total += count;
            m_stored_left -= static_cast<std::uint32_t>(count);
        }
        if (m_stored_left == 0)
            finish_block();
        return {};
    }

    // The decoding loop while at least FAST_INPUT bytes of input are at hand: the bit buffer is
    // refilled 8 bytes at once and never runs dry within a symbol, so nothing can end early and
    // only damage fails. Near the end of a piece of input, decode_codes goes on carefully.
    static constexpr std::size_t FAST_INPUT = 16;

    // Loads whole bytes up to 56 bits or more; what it loads above m_bit_count are the same bits
    // that the next load puts there again.
    static void refill(std::uint64_t& bits, unsigned& count, unsigned char const*& in) {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i)
            word = (word << 8) | in[i];
        bits |= word << count;
        in += (63 - count) >> 3;
        count |= 56;
    }

    Result<void> decode_codes_fast() {
        auto* const buffer = reinterpret_cast<unsigned char*>(m_buffer.data());
        auto const* in = reinterpret_cast<unsigned char const*>(m_input.data());
        auto const* const in_end = in + m_input.size();
        std::uint64_t bits = m_bits;
        unsigned count = m_bit_count;
        std::size_t write = m_write;
        std::uint64_t total = m_total;
        auto const save = [&] {
            m_input =
                m_input.subspan(static_cast<std::size_t>(in - reinterpret_cast<unsigned char const*>(m_input.data())));
            m_bits = bits;
            m_bit_count = count;
            m_total += write - m_write;
            m_write = write;
        };
        auto const corrupt = [] { return Error{invalid_archive(CORRUPT_DEFLATE64)}; };
        while (write < DECODE_LIMIT && in_end - in >= static_cast<std::ptrdiff_t>(FAST_INPUT)) {
            refill(bits, count, in);
            unsigned symbol = 0;
            unsigned length = 0;
            if (std::uint16_t const entry = m_literals.fast(bits); entry != 0) {
                symbol = entry >> 4u;
                length = entry & 15u;
            } else {
                auto const found = m_literals.decode(bits);
                if (!found)
                    return corrupt();
                std::tie(symbol, length) = *found;
            }
            bits >>= length;
            count -= length;
            if (symbol < 256) {
                buffer[write++] = static_cast<unsigned char>(symbol);
                continue;
            }
            if (symbol == 256) {
                save();
                finish_block();
                return {};
            }
            if (symbol - 257 >= LENGTH_CODES.size())
                return corrupt();
            std::uint32_t const length_code = LENGTH_CODES[symbol - 257];
            unsigned const length_extra = length_code >> 16;
            std::size_t const match_length =
                (length_code & 0xFFFFu) + static_cast<std::size_t>(bits & ((std::uint64_t{1} << length_extra) - 1));
            bits >>= length_extra;
            count -= length_extra;

            refill(bits, count, in);
            if (std::uint16_t const entry = m_distances.fast(bits); entry != 0) {
                symbol = entry >> 4u;
                length = entry & 15u;
            } else {
                auto const found = m_distances.decode(bits);
                if (!found)
                    return corrupt();
                std::tie(symbol, length) = *found;
            }
            bits >>= length;
            count -= length;
            if (symbol >= DISTANCE_CODES.size())
                return corrupt();
            std::uint32_t const distance_code = DISTANCE_CODES[symbol];
            unsigned const distance_extra = distance_code >> 16;
            std::size_t const distance =
                (distance_code & 0xFFFFu) + static_cast<std::size_t>(bits & ((std::uint64_t{1} << distance_extra) - 1));
            bits >>= distance_extra;
            count -= distance_extra;
            if (distance > total + (write - m_write))
                return corrupt();

            unsigned char* target = buffer + write;
            unsigned char const* from = target - distance;
            write += match_length;
            if (distance >= 8) {
                // 8 bytes a step, overlapping or not: each step reads only bytes written before
                // it. The last step may write up to 7 bytes past the match, into the slack.
                unsigned char* const end = buffer + write;
                do {
                    std::memcpy(target, from, 8);
                    target += 8;
                    from += 8;
                } while (target < end);
            } else if (distance == 1) {
                std::memset(target, *from, match_length);
            } else {
                for (std::size_t i = 0; i < match_length; ++i)
                    target[i] = from[i];
            }
        }
        save();
        return {};
    }

    Result<void> decode_codes() {
        if (m_input.size() >= FAST_INPUT) {
            if (auto fast = decode_codes_fast(); !fast)
                return fast;
            if (m_state != State::Codes || m_write >= DECODE_LIMIT)
                return {};
        }
        std::byte* const buffer = m_buffer.data();
        while (m_write < DECODE_LIMIT) {
            if (m_input.size() >= FAST_INPUT)
                return {};
            auto literal = symbol(m_literals);
            if (!literal)
                return Error{literal.error()};
            if (*literal < 256) {
                buffer[m_write++] = static_cast<std::byte>(*literal);
                ++m_total;
                continue;
            }
            if (*literal == 256) {
                finish_block();
                return {};
            }
            std::size_t const length_index = *literal - 257;
            if (length_index >= LENGTH_BASE.size())
                return Error{invalid_archive(CORRUPT_DEFLATE64)};
            auto length_extra = bits(LENGTH_EXTRA[length_index]);
            if (!length_extra)
                return Error{length_extra.error()};
            auto distance_symbol = symbol(m_distances);
            if (!distance_symbol)
                return Error{distance_symbol.error()};
            if (*distance_symbol >= DISTANCE_BASE.size())
                return Error{invalid_archive(CORRUPT_DEFLATE64)};
            auto distance_extra = bits(DISTANCE_EXTRA[*distance_symbol]);
            if (!distance_extra)
                return Error{distance_extra.error()};
            std::size_t const distance = DISTANCE_BASE[*distance_symbol] + *distance_extra;
            if (distance > m_total)
                return Error{invalid_archive(CORRUPT_DEFLATE64)};
            std::size_t const length = LENGTH_BASE[length_index] + *length_extra;
            std::byte* target = buffer + m_write;
            std::byte const* from = target - distance;
            if (distance >= length) {
                std::memcpy(target, from, length);
            } else {
                // An overlapping copy repeats the last `distance` bytes, so it goes byte by byte.
                for (std::size_t i = 0; i < length; ++i)
                    target[i] = from[i];
            }
            m_write += length;
            m_total += length;
        }
        return {};
    }

    CompressedSource& m_source;
    std::span<std::byte const> m_input;
    std::uint64_t m_bits = 0;
    unsigned m_bit_count = 0;

    State m_state = State::BlockHeader;
    bool m_final = false;
    bool m_final_block_done = false;
    std::uint32_t m_stored_left = 0;
    Huffman m_literals;
    Huffman m_distances;

    // The window and fresh output; m_read..m_write is decoded but not yet handed out.
    std::vector<std::byte> m_buffer;
    std::size_t m_read = 0;
    std::size_t m_write = 0;
    std::uint64_t m_total = 0;
};

} // namespace

std::unique_ptr<Decoder> make_deflate64_decoder(CompressedSource& source) {
    return std::make_unique<Deflate64Decoder>(source);
}

} // namespace install::zip

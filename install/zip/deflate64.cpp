#include "install/zip/decoders.h"

#include "install/zip/errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

// Deflate64 ("enhanced deflate", method 9) is Deflate with a 64 KiB window: length symbol 285
// takes 16 extra bits on a base of 3 instead of meaning 258, and distance symbols 30 and 31
// reach back up to 65536 bytes. zlib does not decode it, so it is decoded here.
namespace install::zip {

namespace {

constexpr unsigned MAX_BITS = 15;
constexpr unsigned FAST_BITS = 10;
constexpr std::size_t WINDOW_SIZE = 65536;
constexpr std::size_t WINDOW_MASK = WINDOW_SIZE - 1;

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> DISTANCE_BASE = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DISTANCE_EXTRA = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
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

class Deflate64Decoder final : public Decoder {
public:
    explicit Deflate64Decoder(CompressedSource& source) : m_source(source), m_window(WINDOW_SIZE) {}

    Result<std::size_t> read(std::span<std::byte> out) override {
        std::size_t produced = 0;
        while (produced < out.size() && m_state != State::Done) {
            Result<void> stepped = Result<void>{};
            switch (m_state) {
            case State::BlockHeader:
                stepped = read_block_header();
                break;
            case State::Stored:
                stepped = copy_stored(out, produced);
                break;
            case State::Codes:
                stepped = decode_codes(out, produced);
                break;
            case State::Done:
                break;
            }
            if (!stepped)
                return Error{stepped.error()};
        }
        return produced;
    }

private:
    enum class State { BlockHeader, Stored, Codes, Done };

    // Tops the bit buffer up to at least `count` bits; fails when the compressed data ends first.
    Result<void> need(unsigned count) {
        while (m_bit_count < count) {
            if (m_input.empty()) {
                auto piece = m_source.next();
                if (!piece)
                    return Error{piece.error()};
                if (piece->empty())
                    return Error{invalid_archive(TRUNCATED_DATA)};
                m_input = *piece;
            }
            while (m_bit_count <= 56 && !m_input.empty()) {
                m_bits |= static_cast<std::uint64_t>(m_input.front()) << m_bit_count;
                m_bit_count += 8;
                m_input = m_input.subspan(1);
            }
        }
        return {};
    }

    // Fills the bit buffer as far as the input allows without failing at its end; used before
    // decoding a symbol, whose code length is not known beforehand.
    Result<void> top_up() {
        while (m_bit_count <= 56) {
            if (m_input.empty()) {
                if (m_input_done)
                    return {};
                auto piece = m_source.next();
                if (!piece)
                    return Error{piece.error()};
                if (piece->empty()) {
                    m_input_done = true;
                    return {};
                }
                m_input = *piece;
            }
            while (m_bit_count <= 56 && !m_input.empty()) {
                m_bits |= static_cast<std::uint64_t>(m_input.front()) << m_bit_count;
                m_bit_count += 8;
                m_input = m_input.subspan(1);
            }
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
        if (auto filled = need(count); !filled)
            return Error{filled.error()};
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
        if (literal_count > 286 + 2 || distance_count > 32)
            return Error{invalid_archive(CORRUPT_DEFLATE64)};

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

    void emit(std::byte value, std::span<std::byte> out, std::size_t& produced) {
        out[produced++] = value;
        m_window[m_window_position & WINDOW_MASK] = value;
        ++m_window_position;
    }

    void finish_block() {
        m_state = State::BlockHeader;
        if (m_final)
            m_final_block_done = true;
    }

    Result<void> copy_stored(std::span<std::byte> out, std::size_t& produced) {
        // Whole bytes still in the bit buffer come first: it was aligned to a byte boundary.
        while (m_stored_left > 0 && m_bit_count >= 8 && produced < out.size()) {
            emit(static_cast<std::byte>(take(8)), out, produced);
            --m_stored_left;
        }
        while (m_stored_left > 0 && produced < out.size()) {
            if (m_input.empty()) {
                auto piece = m_source.next();
                if (!piece)
                    return Error{piece.error()};
                if (piece->empty())
                    return Error{invalid_archive(TRUNCATED_DATA)};
                m_input = *piece;
            }
            std::size_t count =
                std::min<std::size_t>({std::size_t{m_stored_left}, out.size() - produced, m_input.size()});
            for (std::size_t i = 0; i < count; ++i)
                emit(m_input[i], out, produced);
            m_input = m_input.subspan(count);
            m_stored_left -= static_cast<std::uint32_t>(count);
        }
        if (m_stored_left == 0)
            finish_block();
        return {};
    }

    Result<void> decode_codes(std::span<std::byte> out, std::size_t& produced) {
        while (produced < out.size()) {
            if (m_copy_left > 0) {
                std::size_t const count = std::min<std::size_t>(m_copy_left, out.size() - produced);
                for (std::size_t i = 0; i < count; ++i)
                    emit(m_window[(m_window_position - m_copy_distance) & WINDOW_MASK], out, produced);
                m_copy_left -= static_cast<std::uint32_t>(count);
                continue;
            }
            auto literal = symbol(m_literals);
            if (!literal)
                return Error{literal.error()};
            if (*literal < 256) {
                emit(static_cast<std::byte>(*literal), out, produced);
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
            std::uint32_t const distance = DISTANCE_BASE[*distance_symbol] + *distance_extra;
            if (distance > m_window_position)
                return Error{invalid_archive(CORRUPT_DEFLATE64)};
            m_copy_left = LENGTH_BASE[length_index] + *length_extra;
            m_copy_distance = distance;
        }
        return {};
    }

    CompressedSource& m_source;
    std::span<std::byte const> m_input;
    bool m_input_done = false;
    std::uint64_t m_bits = 0;
    unsigned m_bit_count = 0;

    State m_state = State::BlockHeader;
    bool m_final = false;
    bool m_final_block_done = false;
    std::uint32_t m_stored_left = 0;
    std::uint32_t m_copy_left = 0;
    std::uint32_t m_copy_distance = 0;
    Huffman m_literals;
    Huffman m_distances;

    std::vector<std::byte> m_window;
    std::uint64_t m_window_position = 0;
};

} // namespace

std::unique_ptr<Decoder> make_deflate64_decoder(CompressedSource& source) {
    return std::make_unique<Deflate64Decoder>(source);
}

} // namespace install::zip

#include "install/zip/lzma_core.h"

#include "install/zip/decoders.h"

#include <algorithm>
#include <cstring>

// The hot loop keeps the range decoder in locals (the compiler holds them in registers) and reads
// input without bounds checks: LookaheadInput guarantees a symbol's worth of bytes past every
// point where a symbol may start. The literal and bit-tree decoders choose between the two
// outcomes of a bit without branching, since those bits are as good as random; the rarer
// decisions (match or literal, which kind of match) branch.
namespace install::zip {

namespace {

constexpr std::uint32_t TOP = 1u << 24;
constexpr unsigned PROBABILITY_BITS = 11;
constexpr std::uint16_t PROBABILITY_INIT = 1u << (PROBABILITY_BITS - 1);
constexpr unsigned MOVE_BITS = 5;
constexpr unsigned LITERAL_STATES = 7;
constexpr std::uint32_t END_MARKER = 0xFFFFFFFFu;
// Bytes past the window's end that match copies may write in 8-byte steps, and the slack before
// the oldest byte still in use, so that such a step never overwrites history.
constexpr std::size_t OVERSHOOT = 64;
constexpr std::size_t SLACK = 256;

struct RangeDecoder {
    std::uint32_t range;
    std::uint32_t code;
    std::uint8_t const* in;

    [[gnu::always_inline]] void normalize() noexcept {
        if (range < TOP) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }

    // One bit, branching on it.
    [[gnu::always_inline]] bool bit(std::uint16_t& probability) noexcept {
        normalize();
        std::uint32_t const bound = (range >> PROBABILITY_BITS) * probability;
        if (code < bound) {
            range = bound;
            probability =
                static_cast<std::uint16_t>(probability + (((1u << PROBABILITY_BITS) - probability) >> MOVE_BITS));
            return false;
        }
        range -= bound;
        code -= bound;
        probability = static_cast<std::uint16_t>(probability - (probability >> MOVE_BITS));
        return true;
    }

    // One bit appended to `symbol`, without a branch on the bit: masks select the outcome, so
    // that the compiler cannot turn the choice back into a jump.
    [[gnu::always_inline]] void tree_bit(std::uint16_t& probability, std::uint32_t& symbol) noexcept {
        normalize();
        std::uint32_t const p = probability;
        std::uint32_t const bound = (range >> PROBABILITY_BITS) * p;
        std::uint32_t const one = code >= bound ? 1u : 0u;
        std::uint32_t const mask = 0u - one;
        range = bound ^ ((bound ^ (range - bound)) & mask);
        code -= bound & mask;
        // p - (p >> 5) for a one; p + ((2048 - p) >> 5), written as p - ((p - 2017) >> 5) with
        // an arithmetic shift, for a zero.
        std::int32_t const target = static_cast<std::int32_t>(2017u & ~mask);
        probability = static_cast<std::uint16_t>(static_cast<std::int32_t>(p) -
                                                 ((static_cast<std::int32_t>(p) - target) >> MOVE_BITS));
        symbol = (symbol << 1) | one;
    }

    template <unsigned Bits> [[gnu::always_inline]] std::uint32_t tree(std::uint16_t* probabilities) noexcept {
        std::uint32_t symbol = 1;
        for (unsigned i = 0; i < Bits; ++i)
            tree_bit(probabilities[symbol], symbol);
        return symbol - (1u << Bits);
    }

    // Least significant bit first, through a tree whose root is probabilities[0].
    [[gnu::always_inline]] std::uint32_t reverse_tree(std::uint16_t* probabilities, unsigned bits) noexcept {
        std::uint32_t symbol = 1;
        std::uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            tree_bit(probabilities[symbol - 1], symbol);
            result |= (symbol & 1u) << i;
        }
        return result;
    }

    [[gnu::always_inline]] std::uint32_t direct(unsigned bits) noexcept {
        std::uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            normalize();
            range >>= 1;
            code -= range;
            std::uint32_t const t = 0u - (code >> 31); // all ones when the bit is 0
            code += range & t;
            result = (result << 1) + (t + 1);
        }
        return result;
    }
};

} // namespace

Result<void> LookaheadInput::refill() {
    std::size_t const left = available();
    // The cursor may already be past the data only when the entry is done; nothing to move then.
    if (m_cursor > end())
        return {};
    std::memmove(m_buffer.data(), m_cursor, left);
    m_cursor = m_buffer.data();
    m_length = left;
    while (!m_done && m_length < CAPACITY) {
        if (m_piece.empty()) {
            auto more = m_source.next(m_piece);
            if (!more)
                return Error{more.error()};
            if (!*more) {
                m_done = true;
                break;
            }
            continue;
        }
        std::size_t const count = std::min(m_piece.size(), CAPACITY - m_length);
        std::memcpy(m_buffer.data() + m_length, m_piece.data(), count);
        m_length += count;
        m_piece = m_piece.subspan(count);
    }
    if (m_done)
        std::memset(m_buffer.data() + m_length, 0, MARGIN);
    return {};
}

LzmaCore::~LzmaCore() {
    if (m_memory != nullptr)
        m_memory->release(m_window);
}

bool LzmaCore::allocate(DecoderMemory& memory, std::uint32_t dictionary) {
    m_memory = &memory;
    m_dictionary = dictionary;
    m_capacity = std::size_t{dictionary} + SLACK;
    m_window = static_cast<std::uint8_t*>(memory.allocate(m_capacity + OVERSHOOT));
    return m_window != nullptr;
}

void LzmaCore::reset_dictionary() noexcept {
    m_full = 0;
    m_stream = 0;
    m_pending = 0;
}

bool LzmaCore::set_properties(unsigned properties) noexcept {
    if (properties >= 9 * 5 * 5)
        return false;
    unsigned const lc = properties % 9;
    unsigned const lp = (properties / 9) % 5;
    unsigned const pb = properties / 45;
    if (lc + lp > 4)
        return false;
    m_lc = lc;
    m_lp = lp;
    m_pb = pb;
    return true;
}

void LzmaCore::reset_state() noexcept {
    auto* const first = reinterpret_cast<std::uint16_t*>(&m_probabilities);
    std::fill(first, first + sizeof m_probabilities / sizeof(std::uint16_t), PROBABILITY_INIT);
    std::fill(m_literals.begin(), m_literals.begin() + (0x300 << (m_lc + m_lp)), PROBABILITY_INIT);
    m_state = 0;
    m_reps = {};
    m_pending = 0;
}

bool LzmaCore::start_range(std::uint8_t const*& in) noexcept {
    bool const valid = in[0] == 0;
    m_code = (std::uint32_t{in[1]} << 24) | (std::uint32_t{in[2]} << 16) | (std::uint32_t{in[3]} << 8) | in[4];
    m_range = 0xFFFFFFFFu;
    in += 5;
    return valid;
}

bool LzmaCore::finish_range(std::uint8_t const*& in) noexcept {
    RangeDecoder rc{m_range, m_code, in};
    rc.normalize();
    m_range = rc.range;
    m_code = rc.code;
    in = rc.in;
    return m_code == 0;
}

void LzmaCore::wrap() noexcept {
    if (m_position == m_capacity)
        m_position = 0;
}

void LzmaCore::append(std::span<std::uint8_t const> bytes) noexcept {
    if (!bytes.empty())
        std::memcpy(m_window + m_position, bytes.data(), bytes.size());
    m_position += bytes.size();
    m_stream += static_cast<std::uint32_t>(bytes.size());
    m_full = std::min(m_full + bytes.size(), m_dictionary);
    m_pending = 0;
}

// Copies the pending match (distance m_reps[0] + 1) up to `out_limit`.
void LzmaCore::copy_match(std::size_t& position, std::size_t out_limit) noexcept {
    std::size_t const length = std::min<std::size_t>(m_pending, out_limit - position);
    if (length == 0)
        return;
    m_pending -= static_cast<std::uint32_t>(length);
    std::size_t const distance = std::size_t{m_reps[0]} + 1;
    std::uint8_t* out = m_window + position;
    std::uint8_t* const out_end = out + length;
    std::size_t from = position >= distance ? position - distance : position + m_capacity - distance;
    position += length;
    if (from + length <= m_capacity) {
        std::uint8_t const* source = m_window + from;
        if (distance >= 8) {
            // Whole 8-byte steps; the last may write up to 7 bytes past the match, into the slack.
            do {
                std::uint64_t chunk;
                std::memcpy(&chunk, source, 8);
                std::memcpy(out, &chunk, 8);
                out += 8;
                source += 8;
            } while (out < out_end);
        } else if (distance == 1) {
            std::memset(out, *source, length);
        } else {
            while (out < out_end)
                *out++ = *source++;
        }
        return;
    }
    // The source wraps around the window's end.
    while (out < out_end) {
        *out++ = m_window[from];
        if (++from == m_capacity)
            from = 0;
    }
}

LzmaCore::Stop LzmaCore::run(std::uint8_t const*& in, std::uint8_t const* in_limit, std::size_t out_limit) noexcept {
    std::size_t position = m_position;
    if (m_pending != 0) {
        copy_match(position, out_limit);
        if (m_pending != 0) {
            m_stream += static_cast<std::uint32_t>(position - m_position);
            m_full = std::min(m_full + (position - m_position), m_dictionary);
            m_position = position;
            return Stop::Output;
        }
    }

    std::size_t const start = m_position;
    std::uint8_t* const window = m_window;
    std::size_t const capacity = m_capacity;
    std::uint32_t const stream_bias = m_stream - static_cast<std::uint32_t>(start);
    std::size_t const full_at_start = m_full;
    std::uint32_t const pb_mask = (1u << m_pb) - 1;
    std::uint32_t const lp_mask = (1u << m_lp) - 1;
    unsigned const lc = m_lc;
    auto& p = m_probabilities;
    RangeDecoder rc{m_range, m_code, in};
    unsigned state = m_state;
    std::uint32_t rep0 = m_reps[0];
    std::uint32_t rep1 = m_reps[1];
    std::uint32_t rep2 = m_reps[2];
    std::uint32_t rep3 = m_reps[3];
    Stop stop = Stop::Output;

    // The byte `distance` + 1 back from `position`.
    auto const back = [&](std::size_t at, std::uint32_t distance) -> std::uint8_t {
        return at > distance ? window[at - distance - 1] : window[at + capacity - distance - 1];
    };
    auto const decode_length = [&](LengthProbabilities& lengths, std::uint32_t pos_state) -> std::uint32_t {
        if (!rc.bit(lengths.choice))
            return 2 + rc.tree<3>(lengths.low[pos_state].data());
        if (!rc.bit(lengths.choice2))
            return 2 + 8 + rc.tree<3>(lengths.mid[pos_state].data());
        return 2 + 16 + rc.tree<8>(lengths.high.data());
    };

    while (position < out_limit) {
        if (rc.in > in_limit) {
            stop = Stop::Input;
            break;
        }
        std::uint32_t const stream_position = stream_bias + static_cast<std::uint32_t>(position);
        std::uint32_t const pos_state = stream_position & pb_mask;

        if (!rc.bit(p.is_match[state][pos_state])) {
            std::uint32_t const previous = (position != start || full_at_start != 0) ? back(position, 0) : 0;
            std::uint16_t* const probabilities =
                m_literals.data() + 0x300 * (((stream_position & lp_mask) << lc) + (previous >> (8 - lc)));
            std::uint32_t symbol = 1;
            if (state < LITERAL_STATES) {
                do
                    rc.tree_bit(probabilities[symbol], symbol);
                while (symbol < 0x100);
            } else {
                // A literal after a match is coded against the byte at the last match distance:
                // while the bits agree, they pick probabilities of their own.
                std::uint32_t match_byte = back(position, rep0);
                std::uint32_t offset = 0x100;
                do {
                    match_byte <<= 1;
                    std::uint32_t const match_bit = match_byte & offset;
                    rc.tree_bit(probabilities[offset + match_bit + symbol], symbol);
                    // The same bit as the match byte's keeps following it; another one stops.
                    offset &= match_bit ^ ((symbol & 1u) - 1u);
                } while (symbol < 0x100);
            }
            window[position++] = static_cast<std::uint8_t>(symbol);
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        std::uint32_t length;
        if (rc.bit(p.is_rep[state])) {
            if (position == start && full_at_start == 0) {
                stop = Stop::Corrupt;
                break;
            }
            if (!rc.bit(p.is_rep0[state])) {
                if (!rc.bit(p.is_rep0_long[state][pos_state])) {
                    // A single byte from the last distance.
                    state = state < LITERAL_STATES ? 9 : 11;
                    window[position] = back(position, rep0);
                    ++position;
                    continue;
                }
            } else {
                std::uint32_t distance;
                if (!rc.bit(p.is_rep1[state])) {
                    distance = rep1;
                } else {
                    if (!rc.bit(p.is_rep2[state])) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            length = decode_length(p.rep_length, pos_state);
            state = state < LITERAL_STATES ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            length = decode_length(p.match_length, pos_state);
            state = state < LITERAL_STATES ? 7 : 10;
            std::uint32_t const length_state = std::min<std::uint32_t>(length - 2, 3);
            std::uint32_t const slot = rc.tree<6>(p.distance_slot[length_state].data());
            std::uint32_t distance = slot;
            if (slot >= 4) {
                unsigned const bits = (slot >> 1) - 1;
                distance = (2u | (slot & 1u)) << bits;
                if (slot < 14) {
                    distance += rc.reverse_tree(p.distance_special.data() + distance - slot, bits);
                } else {
                    distance += rc.direct(bits - 4) << 4;
                    distance += rc.reverse_tree(p.align.data(), 4);
                }
            }
            rep0 = distance;
            if (distance == END_MARKER) {
                stop = Stop::EndMarker;
                break;
            }
        }
        // Every distance must lie within the history decoded so far and within the dictionary.
        std::size_t const history = std::min(full_at_start + (position - start), m_dictionary);
        if (rep0 >= history) {
            stop = Stop::Corrupt;
            break;
        }
        m_reps[0] = rep0;
        m_pending = length;
        copy_match(position, out_limit);
    }

    in = rc.in;
    m_range = rc.range;
    m_code = rc.code;
    m_state = state;
    m_reps = {rep0, rep1, rep2, rep3};
    m_stream += static_cast<std::uint32_t>(position - start);
    m_full = std::min(full_at_start + (position - start), m_dictionary);
    m_position = position;
    return stop;
}

bool LzmaCore::decode_end_marker(std::uint8_t const*& in) noexcept {
    // One whole symbol, as any other: a literal or another match is decoded to its last bit before
    // it is refused, so that a stream cut short in it reads as cut short.
    return run(in, in, m_position + 1) == Stop::EndMarker;
}

} // namespace install::zip

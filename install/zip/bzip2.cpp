#include "install/zip/decoders.h"

#include "install/zip/errors.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LAUNCHER_BZIP2_SSE2 1
#endif

// BZIP2 (method 12). A stream is "BZh" and a block-size digit (100 000 to 900 000 bytes a block),
// then blocks, each: a 48-bit marker, the CRC of its output, a "randomised" bit, the start of the
// Burrows-Wheeler inverse, the bytes in use, 2 to 6 Huffman tables with the list of which one
// codes each run of 50 symbols, and the move-to-front symbols with zero runs written in base 2
// (RUNA, RUNB). The inverse transform gives bytes in which runs of 4 to 259 equal bytes are
// written as 4 of them and a count. An end marker and the CRC of all block CRCs close the stream;
// several streams may follow one another.
//
// Every field is checked where it is read, in the order the reference decoder (libbz2) checks it:
// a stream cut short reads as "Compressed data ends early" exactly where libbz2 would wait for more
// input, any other damage as "Corrupt BZIP2 data", and a block's bytes are handed out before its
// CRC is compared, as libbz2 hands them out.
namespace install::zip {

namespace {

constexpr std::size_t BLOCK_UNIT = 100000;
constexpr unsigned MAX_CODE_LENGTH = 20;
constexpr unsigned MAX_GROUPS = 6;
constexpr std::size_t MAX_ALPHABET = 258;
constexpr std::size_t MAX_SELECTORS = 18002;
constexpr unsigned GROUP_SIZE = 50;
constexpr unsigned FAST_BITS = 10;
constexpr std::uint32_t MAX_RUN_WEIGHT = 2 * 1024 * 1024;
// A link holds the index of the entry that follows in bits 8 to 27; bit 31 marks where a piece of
// the walk begins.
constexpr std::uint32_t LINK_INDEX = 0xFFFFF;
constexpr std::uint32_t PIECE_START = 0x80000000u;
static_assert(9 * BLOCK_UNIT <= LINK_INDEX);
// The inverse transform's walk is cut into about WALK_PIECES pieces, WALK_LANES followed at once.
constexpr std::uint32_t WALK_PIECES = 1024;
constexpr unsigned WALK_LANES = 12;

// The CRC of BZIP2: polynomial 0x04C11DB7, most significant bit first. Eight tables let the output
// be checked eight bytes a step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t crc = n << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        tables[0][n] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::uint32_t n = 0; n < 256; ++n)
            tables[k][n] = (tables[k - 1][n] << 8) ^ tables[0][tables[k - 1][n] >> 24];
    return tables;
}

constexpr auto CRC_TABLES = make_crc_tables();

std::uint32_t update_crc(std::uint32_t crc, std::byte const* data, std::size_t size) {
    auto const* p = reinterpret_cast<unsigned char const*>(data);
    auto const& t = CRC_TABLES;
    while (size >= 8) {
        crc ^= (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        size -= 8;
    }
    for (; size > 0; --size, ++p)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc;
}

// Old compressors could "randomise" a block before sorting it, flipping the lowest bit of the
// bytes at intervals that this table of the format gives; the decoder flips them back.
constexpr std::array<std::uint16_t, 512> RANDOM_INTERVALS = {
    619, 720, 127, 481, 931, 816, 813, 233, 566, 247, 985, 724, 205, 454, 863, 491, 741, 242, 949, 214, 733, 859, 335,
    708, 621, 574, 73,  654, 730, 472, 419, 436, 278, 496, 867, 210, 399, 680, 480, 51,  878, 465, 811, 169, 869, 675,
    611, 697, 867, 561, 862, 687, 507, 283, 482, 129, 807, 591, 733, 623, 150, 238, 59,  379, 684, 877, 625, 169, 643,
    105, 170, 607, 520, 932, 727, 476, 693, 425, 174, 647, 73,  122, 335, 530, 442, 853, 695, 249, 445, 515, 909, 545,
    703, 919, 874, 474, 882, 500, 594, 612, 641, 801, 220, 162, 819, 984, 589, 513, 495, 799, 161, 604, 958, 533, 221,
    400, 386, 867, 600, 782, 382, 596, 414, 171, 516, 375, 682, 485, 911, 276, 98,  553, 163, 354, 666, 933, 424, 341,
    533, 870, 227, 730, 475, 186, 263, 647, 537, 686, 600, 224, 469, 68,  770, 919, 190, 373, 294, 822, 808, 206, 184,
    943, 795, 384, 383, 461, 404, 758, 839, 887, 715, 67,  618, 276, 204, 918, 873, 777, 604, 560, 951, 160, 578, 722,
    79,  804, 96,  409, 713, 940, 652, 934, 970, 447, 318, 353, 859, 672, 112, 785, 645, 863, 803, 350, 139, 93,  354,
    99,  820, 908, 609, 772, 154, 274, 580, 184, 79,  626, 630, 742, 653, 282, 762, 623, 680, 81,  927, 626, 789, 125,
    411, 521, 938, 300, 821, 78,  343, 175, 128, 250, 170, 774, 972, 275, 999, 639, 495, 78,  352, 126, 857, 956, 358,
    619, 580, 124, 737, 594, 701, 612, 669, 112, 134, 694, 363, 992, 809, 743, 168, 974, 944, 375, 748, 52,  600, 747,
    642, 182, 862, 81,  344, 805, 988, 739, 511, 655, 814, 334, 249, 515, 897, 955, 664, 981, 649, 113, 974, 459, 893,
    228, 433, 837, 553, 268, 926, 240, 102, 654, 459, 51,  686, 754, 806, 760, 493, 403, 415, 394, 687, 700, 946, 670,
    656, 610, 738, 392, 760, 799, 887, 653, 978, 321, 576, 617, 626, 502, 894, 679, 243, 440, 680, 879, 194, 572, 640,
    724, 926, 56,  204, 700, 707, 151, 457, 449, 797, 195, 791, 558, 945, 679, 297, 59,  87,  824, 713, 663, 412, 693,
    342, 606, 134, 108, 571, 364, 631, 212, 174, 643, 304, 329, 343, 97,  430, 751, 497, 314, 983, 374, 822, 928, 140,
    206, 73,  263, 980, 736, 876, 478, 430, 305, 170, 514, 364, 692, 829, 82,  855, 953, 676, 246, 369, 970, 294, 750,
    807, 827, 150, 790, 288, 923, 804, 378, 215, 828, 592, 281, 565, 555, 710, 82,  896, 831, 547, 261, 524, 462, 293,
    465, 502, 56,  661, 821, 976, 991, 658, 869, 905, 758, 745, 193, 768, 550, 608, 933, 378, 286, 215, 979, 792, 961,
    61,  688, 793, 644, 986, 403, 106, 366, 905, 644, 372, 567, 466, 434, 645, 210, 389, 550, 919, 135, 780, 773, 635,
    389, 707, 100, 626, 958, 165, 504, 920, 176, 193, 713, 857, 265, 203, 50,  668, 108, 645, 990, 626, 197, 510, 357,
    358, 850, 858, 364, 936, 638};

// The move-to-front list of the bytes in use. Moving an entry to the front moves all before it
// up one, so the list is shifted a whole word (16 bytes with SSE2, else 8) at a time, from the
// front up; each word's top entry is carried into the next one.
class MoveToFront {
public:
    void reset(std::array<std::uint8_t, 256> const& bytes) {
#ifdef LAUNCHER_BZIP2_SSE2
        m_bytes = bytes;
#else
        m_words.fill(0);
        for (unsigned i = 0; i < 256; ++i)
            m_words[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
#endif
    }

    std::uint8_t front() const {
#ifdef LAUNCHER_BZIP2_SSE2
        return m_bytes[0];
#else
        return static_cast<std::uint8_t>(m_words[0]);
#endif
    }

    // Moves entry `index` (below 256) to the front and answers it.
    std::uint8_t take(unsigned index) {
#ifdef LAUNCHER_BZIP2_SSE2
        unsigned const word = index / 16;
        unsigned const at = index % 16;
        std::uint8_t const taken = m_bytes[index];
        auto* const words = reinterpret_cast<__m128i*>(m_bytes.data());
        __m128i carry = _mm_cvtsi32_si128(taken);
        for (unsigned k = 0; k < word; ++k) {
            __m128i const moved = _mm_load_si128(words + k);
            _mm_store_si128(words + k, _mm_or_si128(_mm_slli_si128(moved, 1), carry));
            carry = _mm_srli_si128(moved, 15);
        }
        // In the taken entry's word, the entries below it move up one and those above it stay.
        __m128i const below = _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm_set1_epi8(static_cast<char>(at + 1)));
        __m128i const moved = _mm_load_si128(words + word);
        _mm_store_si128(words + word, _mm_or_si128(_mm_or_si128(_mm_andnot_si128(below, moved),
                                                                _mm_and_si128(_mm_slli_si128(moved, 1), below)),
                                                   carry));
        return taken;
#else
        unsigned const word = index / 8;
        unsigned const shift = 8 * (index % 8);
        std::uint64_t carry = (m_words[word] >> shift) & 0xFF;
        auto const taken = static_cast<std::uint8_t>(carry);
        for (unsigned k = 0; k < word; ++k) {
            std::uint64_t const moved = m_words[k];
            m_words[k] = (moved << 8) | carry;
            carry = moved >> 56;
        }
        // In the taken entry's word, the entries below it move up one and those above it stay.
        std::uint64_t const below = ~std::uint64_t{0} >> (56 - shift);
        m_words[word] = (m_words[word] & ~below) | ((m_words[word] << 8) & below) | carry;
        return taken;
#endif
    }

private:
#ifdef LAUNCHER_BZIP2_SSE2
    alignas(16) std::array<std::uint8_t, 256> m_bytes{};
#else
    // Entry i is byte i % 8 of word i / 8, counted from the low end.
    std::array<std::uint64_t, 32> m_words{};
#endif
};

// One Huffman table of a block. The format does not require a code to be complete, so it is
// decoded the way libbz2 decodes it, by the first code length whose limit the bits read so far
// stay under; the lookup table holds that answer for every code of up to FAST_BITS bits.
class HuffmanGroup {
public:
    // What decode_slow found: a symbol, or the number of bits examined before the code failed.
    struct Found {
        int symbol; // -1 when the code is invalid
        unsigned length;
    };

    void build(std::uint8_t const* lengths, unsigned alphabet) {
        m_alphabet = alphabet;
        m_min_length = MAX_CODE_LENGTH;
        unsigned max_length = 0;
        for (unsigned i = 0; i < alphabet; ++i) {
            m_min_length = std::min<unsigned>(m_min_length, lengths[i]);
            max_length = std::max<unsigned>(max_length, lengths[i]);
        }
        unsigned index = 0;
        for (unsigned length = m_min_length; length <= max_length; ++length)
            for (unsigned symbol = 0; symbol < alphabet; ++symbol)
                if (lengths[symbol] == length)
                    m_symbols[index++] = static_cast<std::uint16_t>(symbol);
        // count_below[n]: how many symbols have codes shorter than n bits.
        std::array<std::int32_t, MAX_CODE_LENGTH + 3> count_below{};
        for (unsigned i = 0; i < alphabet; ++i)
            ++count_below[lengths[i] + 1u];
        for (std::size_t n = 1; n < count_below.size(); ++n)
            count_below[n] += count_below[n - 1];
        m_limit.fill(0);
        m_base.fill(0);
        std::int32_t code = 0;
        for (unsigned length = m_min_length; length <= max_length; ++length) {
            code += count_below[length + 1] - count_below[length];
            m_limit[length] = code - 1;
            code <<= 1;
        }
        for (std::size_t n = 0; n < m_base.size(); ++n)
            m_base[n] = count_below[n];
        for (unsigned length = m_min_length + 1; length <= max_length; ++length)
            m_base[length] = ((m_limit[length - 1] + 1) << 1) - count_below[length];

        // decode_slow stops at the first length whose limit the prefix's first bits stay under;
        // the prefixes that stop at `length` are those below that limit (shifted up to FAST_BITS)
        // and not below an earlier one.
        m_fast.fill(0);
        std::uint32_t stopped = 0;
        for (unsigned length = m_min_length; length <= FAST_BITS; ++length) {
            unsigned const shift = FAST_BITS - length;
            // A code with too many short lengths may have limits beyond its length's codes.
            std::int64_t const bound = std::min<std::int64_t>((static_cast<std::int64_t>(m_limit[length]) + 1) << shift,
                                                              std::int64_t{1} << FAST_BITS);
            for (auto prefix = stopped; static_cast<std::int64_t>(prefix) < bound; ++prefix) {
                std::int32_t const rank = static_cast<std::int32_t>(prefix >> shift) - m_base[length];
                if (rank >= 0 && static_cast<unsigned>(rank) < m_alphabet)
                    m_fast[prefix] =
                        static_cast<std::uint16_t>((m_symbols[static_cast<std::size_t>(rank)] << 5) | length);
            }
            stopped = static_cast<std::uint32_t>(std::max<std::int64_t>(stopped, bound));
        }
    }

    // An entry of the lookup table for the next FAST_BITS bits: symbol << 5 | length, or 0 when
    // decode_slow must decide.
    std::uint16_t fast(std::uint64_t bits) const { return m_fast[bits >> (64 - FAST_BITS)]; }

    // `bits` holds the next bits from the most significant one on.
    Found decode_slow(std::uint64_t bits) const {
        unsigned length = m_min_length;
        auto code = static_cast<std::int32_t>(bits >> (64 - length));
        for (;;) {
            if (length > MAX_CODE_LENGTH)
                return {-1, length};
            if (code <= m_limit[length])
                break;
            ++length;
            code = static_cast<std::int32_t>(bits >> (64 - length));
        }
        std::int32_t const index = code - m_base[length];
        if (index < 0 || static_cast<unsigned>(index) >= m_alphabet)
            return {-1, length};
        return {m_symbols[static_cast<std::size_t>(index)], length};
    }

private:
    unsigned m_alphabet = 0;
    unsigned m_min_length = 1;
    std::array<std::int32_t, MAX_CODE_LENGTH + 2> m_limit{};
    std::array<std::int32_t, MAX_CODE_LENGTH + 2> m_base{};
    std::array<std::uint16_t, MAX_ALPHABET> m_symbols{};
    std::array<std::uint16_t, 1u << FAST_BITS> m_fast{};
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder(CompressedSource& source, DecoderMemory& memory) : m_source(source), m_memory(memory) {}
    ~Bzip2Decoder() override { m_memory.release(m_links); }
    Bzip2Decoder(Bzip2Decoder const&) = delete;
    Bzip2Decoder& operator=(Bzip2Decoder const&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) override {
        std::size_t produced = 0;
        while (produced < out.size()) {
            if (m_state == State::Output) {
                std::size_t count = 0;
                bool const finished = emit(out.data() + produced, out.size() - produced, count);
                m_block_crc = update_crc(m_block_crc, out.data() + produced, count);
                produced += count;
                if (!finished)
                    continue;
                if (m_used > m_block_length + 1 || ~m_block_crc != m_stored_block_crc)
                    return Error{invalid_archive(CORRUPT_BZIP2)};
                m_combined_crc = ((m_combined_crc << 1) | (m_combined_crc >> 31)) ^ m_stored_block_crc;
                m_state = State::Block;
                continue;
            }
            if (m_state == State::Done)
                break;
            if (auto next = m_state == State::Stream ? read_stream_header() : read_block(); !next)
                return Error{next.error()};
        }
        return produced;
    }

private:
    enum class State { Stream, Block, Output, Done };

    // --- Bits, most significant first. m_bits holds m_bit_count bits from its top down; what lies
    // below them is either zero or the same stream bits that the next load puts there again.

    // Loads bits until at least `count` (at most 56) are held or the compressed data has ended.
    Result<void> fill(unsigned count) {
        while (m_bit_count < count) {
            if (m_input.size() >= 8) {
                auto const* p = reinterpret_cast<unsigned char const*>(m_input.data());
                std::uint64_t word = 0;
                for (int i = 0; i < 8; ++i)
                    word = (word << 8) | p[i];
                m_bits |= word >> m_bit_count;
                std::size_t const bytes = (63 - m_bit_count) >> 3;
                m_input = m_input.subspan(bytes);
                m_bit_count += static_cast<unsigned>(bytes * 8);
                continue;
            }
            if (!m_input.empty()) {
                m_bits |= static_cast<std::uint64_t>(m_input[0]) << (56 - m_bit_count);
                m_input = m_input.subspan(1);
                m_bit_count += 8;
                continue;
            }
            auto fetched = m_source.next(m_input);
            if (!fetched)
                return Error{fetched.error()};
            if (!*fetched)
                return {};
        }
        return {};
    }

    void skip(unsigned count) {
        m_bits = count == 64 ? 0 : m_bits << count;
        m_bit_count -= count;
    }

    // The next `count` (1 to 32) bits as a number; "ends early" when the data has fewer.
    Result<std::uint32_t> bits(unsigned count) {
        if (m_bit_count >= count) {
            auto const value = static_cast<std::uint32_t>(m_bits >> (64 - count));
            skip(count);
            return value;
        }
        return bits_after_fill(count);
    }

    Result<std::uint32_t> bits_after_fill(unsigned count) {
        if (auto filled = fill(count); !filled)
            return Error{filled.error()};
        if (m_bit_count < count)
            return Error{invalid_archive(TRUNCATED_DATA)};
        auto const value = static_cast<std::uint32_t>(m_bits >> (64 - count));
        skip(count);
        return value;
    }

    // --- The stream and block headers.

    static Error corrupt() { return Error{invalid_archive(CORRUPT_BZIP2)}; }

    // Compares the next bytes with `expected` one at a time, as libbz2 does: a wrong byte is damage
    // even when the bytes after it are missing.
    Result<bool> match_bytes(std::span<std::uint8_t const> expected) {
        for (auto const byte : expected) {
            auto value = bits(8);
            if (!value)
                return Error{value.error()};
            if (*value != byte)
                return false;
        }
        return true;
    }

    Result<void> read_stream_header() {
        static constexpr std::array<std::uint8_t, 3> MAGIC = {'B', 'Z', 'h'};
        auto magic = match_bytes(MAGIC);
        if (!magic)
            return Error{magic.error()};
        if (!*magic)
            return corrupt();
        auto level = bits(8);
        if (!level)
            return Error{level.error()};
        if (*level < '1' || *level > '9')
            return corrupt();
        m_block_limit = (*level - '0') * BLOCK_UNIT;
        m_combined_crc = 0;
        if (m_links_capacity < m_block_limit) {
            // The links, scratch space for the walk, then the block's bytes and the two that a
            // damaged block may add.
            m_memory.release(m_links);
            m_links =
                static_cast<std::uint32_t*>(m_memory.allocate(m_block_limit * (2 * sizeof(std::uint32_t) + 1) + 2));
            m_links_capacity = m_links != nullptr ? m_block_limit : 0;
            if (m_links == nullptr)
                return Error{unsupported_archive(NOT_ENOUGH_MEMORY)};
        }
        m_bytes = reinterpret_cast<std::uint8_t*>(m_links + 2 * std::size_t{m_links_capacity});
        m_state = State::Block;
        return {};
    }

    // After a stream's end, another stream may follow; anything else after it is left unread.
    Result<void> finish_stream() {
        skip(m_bit_count % 8);
        if (auto filled = fill(32); !filled)
            return filled;
        bool const another = m_bit_count >= 32 && (m_bits >> 40) == 0x425A68u && ((m_bits >> 32) & 0xFF) >= '1' &&
                             ((m_bits >> 32) & 0xFF) <= '9';
        m_state = another ? State::Stream : State::Done;
        return {};
    }

    Result<void> read_block() {
        static constexpr std::array<std::uint8_t, 5> BLOCK_MAGIC = {0x41, 0x59, 0x26, 0x53, 0x59};
        static constexpr std::array<std::uint8_t, 5> END_MAGIC = {0x72, 0x45, 0x38, 0x50, 0x90};
        auto first = bits(8);
        if (!first)
            return Error{first.error()};
        if (*first == 0x17) {
            auto magic = match_bytes(END_MAGIC);
            if (!magic)
                return Error{magic.error()};
            if (!*magic)
                return corrupt();
            auto stored = bits(32);
            if (!stored)
                return Error{stored.error()};
            if (*stored != m_combined_crc)
                return corrupt();
            return finish_stream();
        }
        if (*first != 0x31)
            return corrupt();
        auto magic = match_bytes(BLOCK_MAGIC);
        if (!magic)
            return Error{magic.error()};
        if (!*magic)
            return corrupt();
        auto crc = bits(32);
        if (!crc)
            return Error{crc.error()};
        m_stored_block_crc = *crc;
        auto randomised = bits(1);
        if (!randomised)
            return Error{randomised.error()};
        m_randomised = *randomised != 0;
        auto origin = bits(24);
        if (!origin)
            return Error{origin.error()};
        if (*origin > 10 + m_block_limit)
            return corrupt();
        m_origin = *origin;

        if (auto tables = read_tables(); !tables)
            return tables;
        if (auto symbols = read_symbols(); !symbols)
            return symbols;
        if (m_origin >= m_block_length)
            return corrupt();
        start_output();
        return {};
    }

    // The bytes in use, the selectors and the Huffman tables.
    Result<void> read_tables() {
        auto ranges = bits(16);
        if (!ranges)
            return Error{ranges.error()};
        m_in_use = 0;
        for (unsigned range = 0; range < 16; ++range) {
            if ((*ranges & (0x8000u >> range)) == 0)
                continue;
            auto used = bits(16);
            if (!used)
                return Error{used.error()};
            for (unsigned i = 0; i < 16; ++i)
                if ((*used & (0x8000u >> i)) != 0)
                    m_byte_of[m_in_use++] = static_cast<std::uint8_t>(range * 16 + i);
        }
        if (m_in_use == 0)
            return corrupt();
        unsigned const alphabet = m_in_use + 2;

        auto groups = bits(3);
        if (!groups)
            return Error{groups.error()};
        if (*groups < 2 || *groups > MAX_GROUPS)
            return corrupt();
        auto selectors = bits(15);
        if (!selectors)
            return Error{selectors.error()};
        if (*selectors < 1)
            return corrupt();
        // Selectors are move-to-front indexes in unary. libbz2 reads up to 32767 and keeps the
        // first MAX_SELECTORS, enough for the largest block.
        std::array<std::uint8_t, MAX_GROUPS> order{0, 1, 2, 3, 4, 5};
        for (std::uint32_t i = 0; i < *selectors; ++i) {
            unsigned index = 0;
            for (;;) {
                auto bit = bits(1);
                if (!bit)
                    return Error{bit.error()};
                if (*bit == 0)
                    break;
                if (++index >= *groups)
                    return corrupt();
            }
            if (i >= MAX_SELECTORS)
                continue;
            std::uint8_t const group = order[index];
            for (; index > 0; --index)
                order[index] = order[index - 1];
            order[0] = group;
            m_selectors[i] = group;
        }
        m_selector_count = std::min<std::uint32_t>(*selectors, MAX_SELECTORS);

        // Code lengths: a 5-bit start, then per symbol a delta walk ("10" up, "11" down, "0" done).
        std::array<std::uint8_t, MAX_ALPHABET> lengths{};
        for (unsigned group = 0; group < *groups; ++group) {
            auto start = bits(5);
            if (!start)
                return Error{start.error()};
            auto length = static_cast<int>(*start);
            for (unsigned symbol = 0; symbol < alphabet; ++symbol) {
                for (;;) {
                    if (length < 1 || length > static_cast<int>(MAX_CODE_LENGTH))
                        return corrupt();
                    auto more = bits(1);
                    if (!more)
                        return Error{more.error()};
                    if (*more == 0)
                        break;
                    auto down = bits(1);
                    if (!down)
                        return Error{down.error()};
                    length += *down == 0 ? 1 : -1;
                }
                lengths[symbol] = static_cast<std::uint8_t>(length);
            }
            m_groups[group].build(lengths.data(), alphabet);
        }
        return {};
    }

    // Decodes one symbol with `group`; answers it or fails as libbz2 would on the same bits.
    Result<unsigned> symbol(HuffmanGroup const& group) {
        if (m_bit_count <= MAX_CODE_LENGTH) {
            if (auto filled = fill(56); !filled)
                return Error{filled.error()};
        }
        std::uint16_t const entry = group.fast(m_bits);
        if (entry != 0 && (entry & 31u) <= m_bit_count) {
            skip(entry & 31u);
            return static_cast<unsigned>(entry >> 5);
        }
        return symbol_slow(group);
    }

    // What `symbol` does when the lookup table does not answer.
    Result<unsigned> symbol_slow(HuffmanGroup const& group) {
        auto const found = group.decode_slow(m_bits);
        // libbz2 reads a code bit by bit: when the data ends before the bits it looks at, it waits.
        if (std::min(found.length, MAX_CODE_LENGTH + 1) > m_bit_count)
            return Error{invalid_archive(TRUNCATED_DATA)};
        if (found.symbol < 0)
            return corrupt();
        skip(found.length);
        return static_cast<unsigned>(found.symbol);
    }

    // The move-to-front symbols of the block, undone into m_bytes.
    Result<void> read_symbols() {
        unsigned const end_of_block = m_in_use + 1;
        MoveToFront recent;
        recent.reset(m_byte_of);
        m_counts.fill(0);
        std::uint8_t* const bytes = m_bytes;
        std::uint32_t length = 0;
        std::uint32_t selector = 0;
        // A zero run in bijective base 2: RUNA adds the weight, RUNB twice it.
        std::uint32_t run = 0;
        std::uint32_t weight = 1;
        for (;;) {
            if (selector >= m_selector_count)
                return corrupt();
            HuffmanGroup const& group = m_groups[m_selectors[selector++]];
            for (unsigned left = GROUP_SIZE; left > 0; --left) {
                // The common case without a Result: whole bytes to load, a code the table answers.
                if (m_bit_count <= MAX_CODE_LENGTH && m_input.size() >= 8) {
                    auto const* p = reinterpret_cast<unsigned char const*>(m_input.data());
                    std::uint64_t word = 0;
                    for (int i = 0; i < 8; ++i)
                        word = (word << 8) | p[i];
                    m_bits |= word >> m_bit_count;
                    std::size_t const loaded = (63 - m_bit_count) >> 3;
                    m_input = m_input.subspan(loaded);
                    m_bit_count += static_cast<unsigned>(loaded * 8);
                }
                unsigned value = 0;
                if (std::uint16_t const entry = group.fast(m_bits);
                    entry != 0 && (entry & 31u) <= m_bit_count && m_bit_count > MAX_CODE_LENGTH) {
                    skip(entry & 31u);
                    value = entry >> 5;
                } else {
                    auto decoded = symbol(group);
                    if (!decoded)
                        return Error{decoded.error()};
                    value = *decoded;
                }
                if (value <= 1) {
                    run += weight << value;
                    weight <<= 1;
                    if (weight >= MAX_RUN_WEIGHT)
                        return corrupt();
                    continue;
                }
                if (weight > 1) {
                    std::uint8_t const byte = recent.front();
                    if (run > m_block_limit - length)
                        return corrupt();
                    m_counts[byte] += run;
                    std::memset(bytes + length, byte, run);
                    length += run;
                    run = 0;
                    weight = 1;
                }
                if (value == end_of_block) {
                    m_block_length = length;
                    return {};
                }
                if (length >= m_block_limit)
                    return corrupt();
                std::uint8_t const byte = recent.take(value - 1);
                ++m_counts[byte];
                bytes[length++] = byte;
            }
        }
    }

    // The inverse transform. Sorting the places of m_bytes (the symbols undone) by their byte,
    // keeping the order of equal ones, gives the links: entry p holds, above its low 8 bits, the
    // index of the entry that follows p on the walk libbz2 takes, and in them that entry's byte.
    // The block's bytes are those met on the walk from its origin; they replace the symbols in
    // m_bytes. libbz2 may read two bytes past the end of a damaged block, so those two are kept.
    void start_output() {
        std::array<std::uint32_t, 256> next{};
        std::uint32_t sum = 0;
        for (unsigned byte = 0; byte < 256; ++byte) {
            next[byte] = sum;
            sum += m_counts[byte];
        }
        std::uint32_t* const links = m_links;
        std::uint8_t* const bytes = m_bytes;
        std::uint32_t const length = m_block_length;
        for (std::uint32_t i = 0; i < length; ++i) {
            std::uint32_t const byte = bytes[i];
            links[next[byte]++] = (i << 8) | byte;
        }

        if (!walk_in_pieces()) {
            std::uint32_t at = m_origin;
            for (std::uint32_t k = 0; k < length + 2; ++k) {
                std::uint32_t const link = links[at];
                bytes[k] = static_cast<std::uint8_t>(link);
                at = (link >> 8) & LINK_INDEX;
            }
        }
        if (m_randomised)
            undo_randomising(bytes, length + 2);

        m_used = 1;
        m_run_byte = bytes[0];
        m_run_left = 0;
        m_block_crc = 0xFFFFFFFFu;
        m_state = State::Output;
    }

    // Following one link at a time leaves the processor waiting on memory at every step, so the
    // walk is cut into pieces that are followed side by side: every `stride`-th entry, and the
    // block's origin, is marked and begins a piece that runs up to the next marked entry. Each of
    // WALK_LANES lanes takes the next piece not yet begun whenever its own ends, and writes its
    // pieces one after another into its share of the scratch space behind the links. The pieces
    // are then put in order from the block's origin. That is libbz2's walk only when they make
    // one cycle through the whole block, as in every intact block; false when they do not (or
    // when a lane runs out of room), and the caller walks again. The marks stay in the links.
    bool walk_in_pieces() {
        std::uint32_t* const links = m_links;
        std::uint32_t const origin = m_origin;
        std::uint32_t const length = m_block_length;
        std::uint32_t const stride = std::max<std::uint32_t>(1, length / WALK_PIECES);
        std::uint32_t const strided = (length + stride - 1) / stride;
        std::uint32_t const pieces = strided + (origin % stride != 0 ? 1 : 0);
        if (pieces > m_pieces.size())
            return false;
        auto const piece_at = [&](std::uint32_t entry) { return entry % stride == 0 ? entry / stride : strided; };
        auto const entry_of = [&](std::uint32_t piece) { return piece < strided ? piece * stride : origin; };
        for (std::uint32_t piece = 0; piece < pieces; ++piece)
            links[entry_of(piece)] |= PIECE_START;

        auto* const scratch = reinterpret_cast<std::uint8_t*>(links + m_links_capacity);
        std::size_t const room = 4 * m_links_capacity / WALK_LANES;
        std::array<std::uint32_t, WALK_LANES> at{};
        std::array<std::uint32_t, WALK_LANES> piece{};
        std::array<std::uint8_t*, WALK_LANES> begin{};
        std::array<std::uint8_t*, WALK_LANES> out{};
        std::array<std::uint8_t*, WALK_LANES> end{};
        std::uint32_t started = 0;
        // Begins the next piece in `lane` with its first step, which its own mark does not end.
        auto const begin_piece = [&](unsigned lane) {
            if (out[lane] == end[lane])
                return false;
            std::uint32_t const link = links[entry_of(started)];
            piece[lane] = started++;
            begin[lane] = out[lane];
            *out[lane]++ = static_cast<std::uint8_t>(link);
            at[lane] = (link >> 8) & LINK_INDEX;
            return true;
        };
        unsigned active = 0;
        for (; active < WALK_LANES && started < pieces; ++active) {
            out[active] = scratch + active * room;
            end[active] = out[active] + room;
            if (!begin_piece(active))
                return false;
        }
        while (active > 0) {
            for (unsigned lane = 0; lane < active; ++lane) {
                std::uint32_t const link = links[at[lane]];
                if (link < PIECE_START) {
                    if (out[lane] == end[lane])
                        return false;
                    *out[lane]++ = static_cast<std::uint8_t>(link);
                    at[lane] = link >> 8;
                    continue;
                }
                m_pieces[piece[lane]] = {begin[lane], static_cast<std::uint32_t>(out[lane] - begin[lane]),
                                         piece_at(at[lane])};
                if (started < pieces) {
                    if (!begin_piece(lane))
                        return false;
                    continue;
                }
                // No piece is left to begin: the last active lane takes this one's place.
                --active;
                at[lane] = at[active];
                piece[lane] = piece[active];
                begin[lane] = begin[active];
                out[lane] = out[active];
                end[lane] = end[active];
            }
        }

        std::uint8_t* const bytes = m_bytes;
        std::uint32_t const first = piece_at(origin);
        std::uint32_t current = first;
        std::uint32_t done = 0;
        for (std::uint32_t k = 0; k < pieces; ++k) {
            Piece const& walked = m_pieces[current];
            if (walked.length > length - done)
                return false;
            std::memcpy(bytes + done, walked.bytes, walked.length);
            done += walked.length;
            current = walked.next;
            if (current == first)
                break;
        }
        if (done != length || current != first)
            return false;
        bytes[length] = bytes[0];
        bytes[length + 1] = bytes[length > 1 ? 1 : 0];
        return true;
    }

    static void undo_randomising(std::uint8_t* bytes, std::size_t count) {
        std::size_t index = 0;
        std::uint32_t left = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (left == 0) {
                left = RANDOM_INTERVALS[index];
                index = (index + 1) % RANDOM_INTERVALS.size();
            }
            --left;
            if (left == 1)
                bytes[k] ^= 1;
        }
    }

    // Writes the block's bytes, undoing the runs of 4 and a count, into `out` (up to `room`);
    // `count` is what was written. True when the block is done: all of it was written, or the
    // reading went past its end (damage, which the caller tells by m_used). m_used counts the
    // bytes taken, as libbz2 counts them.
    bool emit(std::byte* out, std::size_t room, std::size_t& count) {
        auto* const target = reinterpret_cast<unsigned char*>(out);
        std::uint8_t const* const bytes = m_bytes;
        std::uint32_t const end = m_block_length + 1;
        std::uint32_t used = m_used;
        std::uint8_t run_byte = m_run_byte;
        std::uint32_t run_left = m_run_left;
        std::uint8_t run_out = m_run_out;
        std::size_t written = 0;
        bool finished = false;
        for (;;) {
            if (run_left > 0) {
                std::size_t const n = std::min<std::size_t>(run_left, room - written);
                std::memset(target + written, run_out, n);
                written += n;
                run_left -= static_cast<std::uint32_t>(n);
                if (run_left > 0)
                    break;
            }
            if (used >= end) {
                finished = true;
                break;
            }
            if (written == room)
                break;
            // Runs of one byte are by far the most common: write them straight away.
            run_out = run_byte;
            std::uint8_t next = bytes[used++];
            if (used == end || next != run_out) {
                target[written++] = run_out;
                run_byte = next;
                continue;
            }
            run_left = 2;
            next = bytes[used++];
            if (used == end || next != run_out) {
                run_byte = next;
                continue;
            }
            run_left = 3;
            next = bytes[used++];
            if (used == end || next != run_out) {
                run_byte = next;
                continue;
            }
            run_left = 4u + bytes[used++];
            run_byte = bytes[used++];
        }
        m_used = used;
        m_run_byte = run_byte;
        m_run_left = run_left;
        m_run_out = run_out;
        count = written;
        return finished;
    }

    CompressedSource& m_source;
    DecoderMemory& m_memory;
    std::span<std::byte const> m_input;
    std::uint64_t m_bits = 0;
    unsigned m_bit_count = 0;

    State m_state = State::Stream;
    std::uint32_t m_block_limit = 0;
    std::uint32_t m_combined_crc = 0;

    // The block being decoded.
    std::uint32_t m_stored_block_crc = 0;
    bool m_randomised = false;
    std::uint32_t m_origin = 0;
    unsigned m_in_use = 0;
    std::array<std::uint8_t, 256> m_byte_of{};
    std::array<HuffmanGroup, MAX_GROUPS> m_groups{};
    std::array<std::uint8_t, MAX_SELECTORS> m_selectors{};
    std::uint32_t m_selector_count = 0;
    std::array<std::uint32_t, 256> m_counts{};
    std::uint32_t* m_links = nullptr;
    std::uint8_t* m_bytes = nullptr;
    std::size_t m_links_capacity = 0;
    std::uint32_t m_block_length = 0;
    // The pieces of the inverse transform's walk: where a lane wrote each and which follows it.
    struct Piece {
        std::uint8_t const* bytes;
        std::uint32_t length;
        std::uint32_t next;
    };
    std::array<Piece, 2 * WALK_PIECES + 1> m_pieces{};

    // Its output: how many of its bytes were taken, the byte that starts the next run and what
    // is left of the run being written.
    std::uint32_t m_used = 0;
    std::uint8_t m_run_byte = 0;
    std::uint8_t m_run_out = 0;
    std::uint32_t m_run_left = 0;
    std::uint32_t m_block_crc = 0;
};

} // namespace

std::unique_ptr<Decoder> make_bzip2_decoder(CompressedSource& source, DecoderMemory& memory) {
    return std::make_unique<Bzip2Decoder>(source, memory);
}

} // namespace install::zip

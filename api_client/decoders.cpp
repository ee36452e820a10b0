/*
 * Converts bytes in the encodings of the WHATWG Encoding Standard to UTF-8. Apart from UTF-8
 * itself, one loop drives whichever decoder is chosen: it reads a byte, passes it with the queue
 * to the decoder's handler, and acts on the step that comes back. Decoders keep the bytes of an
 * unfinished sequence in their own fields and may put bytes back on the queue, so that part of a
 * broken sequence can be read again on its own. That held state is why a new decoder is made for
 * each text.
 */
#include "api_client/decoders.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace api_client::charset {

namespace {

struct SingleByteIndex {
    std::string_view encoding;
    // The code point of each byte from 0x80 up; 0 where the index has none.
    std::array<char16_t, 128> code_points;
};

// An index of the standard trimmed to the pointers it holds, first_pointer up; 0 where the index
// has no code point.
struct Index {
    std::uint32_t first_pointer;
    // Entries are 16 bits wide, so code points above 0xFFFF need help from outside the table, as
    // big5_index_code_point() gives.
    std::span<std::uint16_t const> code_points;
};

struct Gb18030Range {
    std::uint32_t pointer;
    char32_t code_point;
};

#include "encoding_indexes.inc"

constexpr std::string_view UTF8 = "UTF-8";

// The code point for `pointer` in `index`, or 0 when the index has none.
char32_t index_code_point(Index const& index, std::uint32_t pointer) {
    // The first test must come before the subtraction: the values are unsigned, so a pointer below
    // first_pointer would wrap to a huge offset.
    if (pointer < index.first_pointer || pointer - index.first_pointer >= index.code_points.size())
        return 0;
    return index.code_points[pointer - index.first_pointer];
}

char32_t big5_index_code_point(std::uint32_t pointer) {
    char32_t const low = index_code_point(BIG5_INDEX, pointer);
    if (low == 0)
        return 0;
    std::uint32_t const offset = pointer - BIG5_INDEX.first_pointer;
    // One bit per table entry, 32 to a word, tells whether the stored value is the low half of a
    // code point from 0x20000 up. Offset 70, for example, is bit 6 of word 2.
    bool const plane_2 = (BIG5_PLANE_2[offset / 32] >> (offset % 32)) & 1u;
    return plane_2 ? 0x20000 + low : low;
}

// The standard's "index gb18030 ranges code point"; 0 for null.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // Ranges store only where they start, so without this test a pointer in the gap, or past the
    // end, would be counted on from the range before it and get a code point it does not have.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575)
        return 0;
    if (pointer == 7457)
        return 0xE7C7;
    // The first range starts at pointer 0, so a last range at or below every pointer exists.
    auto const after = std::upper_bound(std::begin(GB18030_RANGES), std::end(GB18030_RANGES), pointer,
                                        [](std::uint32_t p, Gb18030Range const& range) { return p < range.pointer; });
    // upper_bound finds the first range that starts after the pointer; the one before it holds the
    // pointer. With ranges starting at 0 and 36, pointer 40 falls in the second, 4 code points
    // past its start.
    auto const& range = *std::prev(after);
    return range.code_point + (pointer - range.pointer);
}

// The end-of-queue item, which reading the queue keeps answering once the bytes run out.
constexpr int END_OF_QUEUE = -1;

class ByteQueue {
public:
    explicit ByteQueue(std::string_view bytes) : m_bytes(bytes) {}

    int read() {
        // The end does not advance the position, so it can be read repeatedly, and a decoder that
        // restores bytes must not count it.
        if (m_position == m_bytes.size())
            return END_OF_QUEUE;
        // The cast keeps bytes within 0 to 255, so byte 0xFF cannot be mistaken for END_OF_QUEUE.
        return static_cast<unsigned char>(m_bytes[m_position++]);
    }

    // The standard's "restore": the decoders only ever put back the last bytes they read, in the
    // order they were read, so stepping back over them is the same thing.
    void restore(std::size_t count) {
        assert(count <= m_position);
        m_position -= count;
    }

private:
    std::string_view m_bytes;
    std::size_t m_position = 0;
};

// What one call of a decoder's handler returns.
struct Step {
    // Continue means the byte was taken in without output yet; Error stands for one replacement
    // character and does not stop the run.
    enum class Kind { Continue, Finished, Error, CodePoints };
    Kind kind = Kind::Continue;
    // One code point, or two (Big5 has four two-code-point rows); 0 when there is no second.
    char32_t first = 0;
    char32_t second = 0;
};

constexpr Step CONTINUE_STEP{Step::Kind::Continue};
constexpr Step FINISHED_STEP{Step::Kind::Finished};
constexpr Step ERROR_STEP{Step::Kind::Error};

// The kind marks the result as text, so a value of 0 here is a real U+0000, unlike the 0 that
// index lookups use for "none".
constexpr Step code_point(char32_t value) {
    return {Step::Kind::CodePoints, value};
}

bool is_ascii_byte(int byte) {
    return byte >= 0x00 && byte <= 0x7F;
}

bool in_range(int byte, int low, int high) {
    return byte >= low && byte <= high;
}

// The standard's "process a queue" in the error mode "replacement": every error is one U+FFFD.
template <typename Decoder> std::string run(Decoder decoder, std::string_view bytes) {
    ByteQueue queue{bytes};
    std::string text;
    // Only a starting size: a single input byte can become three bytes of UTF-8, and the string
    // then grows.
    text.reserve(bytes.size());
    // The loop ends only on Finished. Since the end of the queue is read again after an error, a
    // decoder holding bytes there has to clear them as it reports the error, or the loop would
    // never stop.
    for (;;) {
        // The byte is already off the queue when the handler runs, so restore(1) puts back this
        // very byte.
        Step const step = decoder.handle(queue, queue.read());
        switch (step.kind) {
        case Step::Kind::Finished:
            return text;
        case Step::Kind::Error:
            text.append(common::utf8::REPLACEMENT_CHARACTER);
            break;
        case Step::Kind::CodePoints:
            common::utf8::append(text, step.first);
            if (step.second != 0)
                common::utf8::append(text, step.second);
            break;
        case Step::Kind::Continue:
            break;
        }
    }
}

// The end of a two-byte sequence of gb18030 or EUC-JP that names `value` (0 for nothing). When it
// names nothing, an ASCII second byte is no part of it and is read again on its own.
Step code_point_or_reread(ByteQueue& queue, int byte, char32_t value) {
    if (value != 0)
        return code_point(value);
    // In gb18030, 0x81 followed by a space gives U+FFFD and then the space; without the restore,
    // the broken lead byte would swallow the space.
    if (is_ascii_byte(byte))
        queue.restore(1);
    return ERROR_STEP;
}

class SingleByteDecoder {
public:
    explicit SingleByteDecoder(SingleByteIndex const& index) : m_index(index) {}

    Step handle(ByteQueue&, int byte) const {
        if (byte == END_OF_QUEUE)
            return FINISHED_STEP;
        if (is_ascii_byte(byte))
            return code_point(static_cast<char32_t>(byte));
        // ASCII and the end are dealt with above, so the byte is 0x80 to 0xFF and the subscript 0
        // to 127.
        char32_t const value = m_index.code_points[static_cast<std::size_t>(byte - 0x80)];
        if (value == 0)
            return ERROR_STEP;
        return code_point(value);
    }

private:
    // A reference, so the index must outlive the decoder; run_decoder() passes an entry of a table
    // that does.
    SingleByteIndex const& m_index;
};

// Also GBK's decoder.
class Gb18030Decoder {
public:
    // Held bytes fill up in order, first to third, and the tests run from the third back to the
    // first, so the longest sequence under way decides how the byte is read.
    Step handle(ByteQueue& queue, int byte) {
        if (byte == END_OF_QUEUE && m_first == 0 && m_second == 0 && m_third == 0)
            return FINISHED_STEP;
        // An unfinished sequence at the end is one error however many bytes are held; with the
        // fields cleared, the next read finishes.
        if (byte == END_OF_QUEUE) {
            m_first = m_second = m_third = 0;
            return ERROR_STEP;
        }
        if (m_third != 0) {
            if (!in_range(byte, 0x30, 0x39)) {
                // Only the first byte is given up as the error; the other three are read again and
                // may start a sequence of their own.
                queue.restore(3); // second, third, byte
                m_first = m_second = m_third = 0;
                return ERROR_STEP;
            }
            // Reads the four bytes as digits of a mixed-base number with 10, 126 and 10 values in
            // the last three places. For 0x90 0x30 0x81 0x30 that is 15 * 12600 = 189000, the
            // first pointer after the gap that gb18030_ranges_code_point() refuses.
            auto const pointer =
                static_cast<std::uint32_t>((m_first - 0x81) * (10 * 126 * 10) + (m_second - 0x30) * (10 * 126) +
                                           (m_third - 0x81) * 10 + byte - 0x30);
            char32_t const value = gb18030_ranges_code_point(pointer);
            m_first = m_second = m_third = 0;
            if (value == 0)
                return ERROR_STEP;
            return code_point(value);
        }
        if (m_second != 0) {
            if (in_range(byte, 0x81, 0xFE)) {
                m_third = byte;
                return CONTINUE_STEP;
            }
            queue.restore(2); // second, byte
            m_first = m_second = 0;
            return ERROR_STEP;
        }
        if (m_first != 0) {
            // A second byte of 0x30 to 0x39 marks the four-byte form; other bytes can only
            // complete a pair.
            if (in_range(byte, 0x30, 0x39)) {
                m_second = byte;
                return CONTINUE_STEP;
            }
            int const leading = m_first;
            m_first = 0;
            // Second bytes skip 0x7F, and the larger offset closes that hole: 0x7E gives 62 and
            // 0x80 gives 63. That makes 190 places per lead byte, the factor used below.
            int const offset = byte < 0x7F ? 0x40 : 0x41;
            char32_t value = 0;
            if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE))
                value = index_code_point(GB18030_INDEX,
                                         static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - offset)));
            return code_point_or_reread(queue, byte, value);
        }
        if (is_ascii_byte(byte))
            return code_point(static_cast<char32_t>(byte));
        // A lone 0x80 is the euro sign, and so is not a lead byte.
        if (byte == 0x80)
            return code_point(0x20AC);
        if (in_range(byte, 0x81, 0xFE)) {
            m_first = byte;
            return CONTINUE_STEP;
        }
        // Only 0xFF gets this far.
        return ERROR_STEP;
    }

private:
    // Zero means "not held" in these three fields, which works because the bytes stored are at
    // least 0x30.
    int m_first = 0;
    int m_second = 0;
    int m_third = 0;
};

// Big5, Shift_JIS and EUC-KR read alike: a byte stands alone or leads a pair, and the pair names
// a pointer; when the pair names nothing, an ASCII second byte is read again on its own. Each
// encoding says which bytes lead, what a byte on its own is, and what a pair is (an error when
// it names nothing).
template <typename Encoding> class LeadingByteDecoder {
public:
    Step handle(ByteQueue& queue, int byte) {
        if (byte == END_OF_QUEUE && m_leading != 0) {
            m_leading = 0;
            return ERROR_STEP;
        }
        if (byte == END_OF_QUEUE)
            return FINISHED_STEP;
        if (m_leading != 0) {
            int const leading = m_leading;
            // Cleared before the pair is judged, so the next byte starts afresh whether the pair
            // succeeds or fails.
            m_leading = 0;
            Step const step = Encoding::pair(leading, byte);
            // A failed pair with a non-ASCII second byte uses up both bytes; only an ASCII one
            // goes back.
            if (step.kind == Step::Kind::Error && is_ascii_byte(byte))
                queue.restore(1);
            return step;
        }
        if (Encoding::is_leading(byte)) {
            m_leading = byte;
            return CONTINUE_STEP;
        }
        return Encoding::single(byte);
    }

private:
    int m_leading = 0;
};

Step ascii_or_error(int byte) {
    return is_ascii_byte(byte) ? code_point(static_cast<char32_t>(byte)) : ERROR_STEP;
}

Step code_point_or_error(char32_t value) {
    return value != 0 ? code_point(value) : ERROR_STEP;
}

struct Big5 {
    static bool is_leading(int byte) { return in_range(byte, 0x81, 0xFE); }
    static Step single(int byte) { return ascii_or_error(byte); }
    static Step pair(int leading, int byte) {
        // Second bytes come in two blocks, and the offsets join them: 0x7E gives 62 and 0xA1 gives
        // 63, for 157 places per lead byte.
        int const offset = byte < 0x7F ? 0x40 : 0x62;
        if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0xA1, 0xFE))
            return ERROR_STEP;
        // The range test above has to come first, because a smaller second byte would land in the
        // previous lead byte's row. Bytes 0x88 0x62 give 7 * 157 + 34 = 1133, the first of the
        // special cases below.
        auto const pointer = static_cast<std::uint32_t>((leading - 0x81) * 157 + (byte - offset));
        // Four pointers stand for a letter with two combining marks, which no single code point
        // (outside the private-use area) is.
        switch (pointer) {
        case 1133:
            return {Step::Kind::CodePoints, 0x00CA, 0x0304};
        case 1135:
            return {Step::Kind::CodePoints, 0x00CA, 0x030C};
        case 1164:
            return {Step::Kind::CodePoints, 0x00EA, 0x0304};
        case 1166:
            return {Step::Kind::CodePoints, 0x00EA, 0x030C};
        default:
            return code_point_or_error(big5_index_code_point(pointer));
        }
    }
};

struct ShiftJis {
    static bool is_leading(int byte) { return in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC); }
    static Step single(int byte) {
        // 0x80 passes through as U+0080 rather than being an error.
        if (is_ascii_byte(byte) || byte == 0x80)
            return code_point(static_cast<char32_t>(byte));
        // Half-width katakana take a single byte: 0xA1 becomes U+FF61 and 0xDF becomes U+FF9F.
        if (in_range(byte, 0xA1, 0xDF))
            return code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
        return ERROR_STEP;
    }
    static Step pair(int leading, int byte) {
        int const offset = byte < 0x7F ? 0x40 : 0x41;
        // Lead bytes come in two blocks with the katakana between them; the offsets number them
        // without a break, 0x9F as 30 and 0xE0 as 31.
        int const leading_offset = leading < 0xA0 ? 0x81 : 0xC1;
        if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0x80, 0xFC))
            return ERROR_STEP;
        // Bytes 0xF0 0x40 give 47 * 188 = 8836, which becomes U+E000 below; 0xF9 0xFC gives 10715,
        // the last pointer of that block, and U+E757.
        auto const pointer = static_cast<std::uint32_t>((leading - leading_offset) * 188 + byte - offset);
        // Windows' end-user-defined characters, which map to the private-use area.
        if (pointer >= 8836 && pointer <= 10715)
            return code_point(0xE000 - 8836 + pointer);
        return code_point_or_error(index_code_point(JIS0208_INDEX, pointer));
    }
};

struct EucKr {
    static bool is_leading(int byte) { return in_range(byte, 0x81, 0xFE); }
    static Step single(int byte) { return ascii_or_error(byte); }
    static Step pair(int leading, int byte) {
        // The second bytes form one unbroken run of 190 values, so a single offset is enough,
        // unlike in Big5 and Shift_JIS.
        if (!in_range(byte, 0x41, 0xFE))
            return ERROR_STEP;
        return code_point_or_error(
            index_code_point(EUC_KR_INDEX, static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - 0x41))));
    }
};

class EucJpDecoder {
public:
    Step handle(ByteQueue& queue, int byte) {
        if (byte == END_OF_QUEUE && m_leading != 0) {
            m_leading = 0;
            return ERROR_STEP;
        }
        if (byte == END_OF_QUEUE)
            return FINISHED_STEP;
        // 0x8E announces one half-width katakana byte and must be tried before the general pair
        // below, which would treat it as an error.
        if (m_leading == 0x8E && in_range(byte, 0xA1, 0xDF)) {
            m_leading = 0;
            return code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
        }
        // 0x8F announces a three-byte sequence: the second byte takes over as the lead byte, and
        // the flag remembers which index the final pair is looked up in.
        if (m_leading == 0x8F && in_range(byte, 0xA1, 0xFE)) {
            m_jis0212 = true;
            m_leading = byte;
            return CONTINUE_STEP;
        }
        if (m_leading != 0) {
            int const leading = m_leading;
            m_leading = 0;
            char32_t value = 0;
            // 0x8E or 0x8F still held here was followed by an unsuitable byte; both fail this
            // range test, so the value stays 0.
            if (in_range(leading, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
                // A grid of 94 by 94: bytes 0xA4 0xA2 give 3 * 94 + 1 = 283.
                auto const pointer = static_cast<std::uint32_t>((leading - 0xA1) * 94 + byte - 0xA1);
                value = index_code_point(m_jis0212 ? JIS0212_INDEX : JIS0208_INDEX, pointer);
            }
            // Cleared on failure too, or the next ordinary pair would be looked up in the wrong
            // index.
            m_jis0212 = false;
            return code_point_or_reread(queue, byte, value);
        }
        if (is_ascii_byte(byte))
            return code_point(static_cast<char32_t>(byte));
        if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE)) {
            m_leading = byte;
            return CONTINUE_STEP;
        }
        return ERROR_STEP;
    }

private:
    bool m_jis0212 = false;
    int m_leading = 0;
};

class Iso2022JpDecoder {
public:
    // Escape sequences switch the character set that later bytes are read in. An escape counts
    // only once all three of its bytes match; otherwise ESC alone becomes the error and the rest
    // is read as text in the set that was in force.
    Step handle(ByteQueue& queue, int byte) {
        switch (m_state) {
        case State::Ascii:
        case State::Roman:
        case State::Katakana:
        case State::LeadingByte:
            if (byte == 0x1B) {
                m_state = State::EscapeStart;
                return CONTINUE_STEP;
            }
            if (byte == END_OF_QUEUE)
                return FINISHED_STEP;
            // Any byte read in these states, even an error, ends the run of escapes that the
            // output flag watches.
            m_output = false;
            return read_in_current_set(byte);
        case State::TrailingByte:
            if (byte == 0x1B) {
                // The output state stays "leading byte", where the escape returns to if it fails.
                m_state = State::EscapeStart;
                return ERROR_STEP;
            }
            // Set before the byte is judged, so the end of the queue in mid-pair gives one error
            // here and then finishes from the leading-byte state.
            m_state = State::LeadingByte;
            if (in_range(byte, 0x21, 0x7E)) {
                // The same grid as in EUC-JP, with 7-bit bytes: 0x24 0x22 gives pointer 283.
                auto const pointer = static_cast<std::uint32_t>((m_leading - 0x21) * 94 + byte - 0x21);
                char32_t const value = index_code_point(JIS0208_INDEX, pointer);
                if (value == 0)
                    return ERROR_STEP;
                return code_point(value);
            }
            return ERROR_STEP;
        case State::EscapeStart:
            if (byte == 0x24 || byte == 0x28) {
                // m_leading doubles as the store for the middle byte of an escape; no lead byte is
                // waiting at this point.
                m_leading = byte;
                m_state = State::Escape;
                return CONTINUE_STEP;
            }
            // Reading the end took nothing off the queue, so there is nothing to put back in that
            // case.
            if (byte != END_OF_QUEUE)
                queue.restore(1);
            m_output = false;
            m_state = m_output_state;
            return ERROR_STEP;
        case State::Escape: {
            int const leading = m_leading;
            m_leading = 0;
            std::optional<State> state;
            if (leading == 0x28 && byte == 0x42)
                state = State::Ascii;
            else if (leading == 0x28 && byte == 0x4A)
                state = State::Roman;
            else if (leading == 0x28 && byte == 0x49)
                state = State::Katakana;
            else if (leading == 0x24 && (byte == 0x40 || byte == 0x42))
                state = State::LeadingByte;
            if (state) {
                // The two states move together only when an escape succeeds, so m_output_state
                // keeps naming the set a failed escape returns to.
                m_state = m_output_state = *state;
                bool const output = m_output;
                // Stays set until a byte is read as text or an escape fails. The switch of set
                // takes effect even when the second escape in a row is reported as an error.
                m_output = true;
                // Two escapes in a row with nothing between them are an error.
                return output ? ERROR_STEP : CONTINUE_STEP;
            }
            // At the end only the middle byte was really read; otherwise the middle byte and this
            // one go back. In the ASCII state, ESC ( X thus gives U+FFFD followed by "(X".
            queue.restore(byte == END_OF_QUEUE ? 1 : 2);
            m_output = false;
            m_state = m_output_state;
            return ERROR_STEP;
        }
        }
        return ERROR_STEP;
    }

private:
    enum class State { Ascii, Roman, Katakana, LeadingByte, TrailingByte, EscapeStart, Escape };

    // A byte other than ESC and the end in one of the four character-set states.
    Step read_in_current_set(int byte) {
        // The shift controls 0x0E and 0x0F are errors in this encoding, and ESC was caught by the
        // caller.
        bool const text_byte = in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F;
        switch (m_state) {
        case State::Ascii:
            return text_byte ? code_point(static_cast<char32_t>(byte)) : ERROR_STEP;
        case State::Roman:
            // The Roman set differs from ASCII in two places: 0x5C is the yen sign and 0x7E the
            // overline.
            if (byte == 0x5C)
                return code_point(0x00A5);
            if (byte == 0x7E)
                return code_point(0x203E);
            return text_byte ? code_point(static_cast<char32_t>(byte)) : ERROR_STEP;
        case State::Katakana:
            return in_range(byte, 0x21, 0x5F) ? code_point(static_cast<char32_t>(0xFF61 - 0x21 + byte)) : ERROR_STEP;
        case State::LeadingByte:
            if (!in_range(byte, 0x21, 0x7E))
                return ERROR_STEP;
            m_leading = byte;
            // m_output_state is left alone: a pair in progress is not a character set, and an
            // escape that interrupts it must fall back to the leading-byte state.
            m_state = State::TrailingByte;
            return CONTINUE_STEP;
        default:
            assert(false);
            return ERROR_STEP;
        }
    }

    State m_state = State::Ascii;
    State m_output_state = State::Ascii;
    int m_leading = 0;
    bool m_output = false;
};

enum class ByteOrder { BigEndian, LittleEndian };

class Utf16Decoder {
public:
    explicit Utf16Decoder(ByteOrder order) : m_order(order) {}

    Step handle(ByteQueue& queue, int byte) {
        // A stray half unit, a lone leading surrogate, or both together at the end make a single
        // error.
        if (byte == END_OF_QUEUE && (m_leading_byte || m_leading_surrogate)) {
            m_leading_byte.reset();
            m_leading_surrogate.reset();
            return ERROR_STEP;
        }
        if (byte == END_OF_QUEUE)
            return FINISHED_STEP;
        if (!m_leading_byte) {
            m_leading_byte = byte;
            return CONTINUE_STEP;
        }
        // Byte order matters only here: 0x30 0x42 is U+3042 in big-endian order and U+4230 in
        // little-endian order.
        char32_t const unit = m_order == ByteOrder::BigEndian ? static_cast<char32_t>((*m_leading_byte << 8) + byte)
                                                              : static_cast<char32_t>((byte << 8) + *m_leading_byte);
        m_leading_byte.reset();
        if (m_leading_surrogate) {
            char32_t const leading = *m_leading_surrogate;
            m_leading_surrogate.reset();
            // Units 0xD83D 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
            if (is_trailing_surrogate(unit))
                return code_point(0x10000 + ((leading - 0xD800) << 10) + (unit - 0xDC00));
            // The unit is read again on its own: the two bytes just read.
            queue.restore(2);
            return ERROR_STEP;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            m_leading_surrogate = unit;
            return CONTINUE_STEP;
        }
        // A trailing surrogate with no leading one before it cannot stand for a character.
        if (is_trailing_surrogate(unit))
            return ERROR_STEP;
        return code_point(unit);
    }

private:
    static bool is_trailing_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

    ByteOrder m_order;
    // Optional rather than 0 for "none", because 0x00 is an ordinary first byte in UTF-16.
    std::optional<int> m_leading_byte;
    std::optional<char32_t> m_leading_surrogate;
};

class ReplacementDecoder {
public:
    Step handle(ByteQueue&, int byte) {
        if (byte == END_OF_QUEUE)
            return FINISHED_STEP;
        // Any non-empty body becomes exactly one U+FFFD: the next call finishes even if bytes are
        // left. An empty body gives empty text.
        if (!m_error_returned) {
            m_error_returned = true;
            return ERROR_STEP;
        }
        return FINISHED_STEP;
    }

private:
    bool m_error_returned = false;
};

class XUserDefinedDecoder {
public:
    Step handle(ByteQueue&, int byte) const {
        if (byte == END_OF_QUEUE)
            return FINISHED_STEP;
        if (is_ascii_byte(byte))
            return code_point(static_cast<char32_t>(byte));
        // Maps 0x80 to 0xFF onto the private-use code points U+F780 to U+F7FF, so no byte is an
        // error and each one can be told apart afterwards.
        return code_point(static_cast<char32_t>(0xF780 + byte - 0x80));
    }
};

} // namespace

// Names are compared exactly, so the caller must pass the canonical spelling, such as "Shift_JIS",
// and not a label. An unknown name answers nullopt, which differs from an empty text.
std::optional<std::string> run_decoder(std::string_view encoding, std::string_view bytes) {
    if (encoding == UTF8)
        return common::utf8::decode(bytes);
    if (encoding == "GBK" || encoding == "gb18030")
        return run(Gb18030Decoder{}, bytes);
    if (encoding == "Big5")
        return run(LeadingByteDecoder<Big5>{}, bytes);
    if (encoding == "EUC-JP")
        return run(EucJpDecoder{}, bytes);
    if (encoding == "ISO-2022-JP")
        return run(Iso2022JpDecoder{}, bytes);
    if (encoding == "Shift_JIS")
        return run(LeadingByteDecoder<ShiftJis>{}, bytes);
    if (encoding == "EUC-KR")
        return run(LeadingByteDecoder<EucKr>{}, bytes);
    if (encoding == "UTF-16BE")
        return run(Utf16Decoder{ByteOrder::BigEndian}, bytes);
    if (encoding == "UTF-16LE")
        return run(Utf16Decoder{ByteOrder::LittleEndian}, bytes);
    if (encoding == "replacement")
        return run(ReplacementDecoder{}, bytes);
    if (encoding == "x-user-defined")
        return run(XUserDefinedDecoder{}, bytes);
    // Single-byte encodings differ only in their table, so one decoder serves them all.
    for (auto const& index : SINGLE_BYTE_INDEXES)
        if (index.encoding == encoding)
            return run(SingleByteDecoder{index}, bytes);
    return std::nullopt;
}

} // namespace api_client::charset

/*
 * Runs charset::decode() over whole mapping tables and then over chosen edge cases. The first two
 * tests walk the JSON indexes: they build the bytes for a position, decode them and compare the
 * result with that position's code point, written as UTF-8 by utf8(). The remaining tests hand
 * rows of label, body and expected text to expect_rows(). They concentrate on malformed input: how
 * many U+FFFD come out, and which bytes are read a second time.
 */
#include "api_client/charset.h"
#include "common/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

// The decoders of the Encoding Standard, through charset::decode(). Expected texts are the
// standard's: its indexes for the mappings, its algorithms worked through by hand for the errors.
namespace {

using namespace std::string_literals;
using api_client::charset::decode;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string utf8(char32_t code_point) {
    std::string text;
    common::utf8::append(text, code_point);
    return text;
}

// EXPECT rather than ASSERT, because a fatal assertion can only stand in a function returning
// void. With exceptions turned off, parse() returns a discarded value for bad JSON instead of
// throwing.
nlohmann::json read_json(char const* path) {
    std::ifstream file{path};
    EXPECT_TRUE(file) << path;
    return nlohmann::json::parse(file, nullptr, false);
}

nlohmann::json const& indexes() {
    // Parsed on first use and then kept, so the tests share one copy and references into it stay
    // valid.
    static nlohmann::json const table = read_json(WHATWG_INDEXES_JSON);
    return table;
}

// Takes ints so that callers can pass sums such as p / 94 + 0xA1 in braces, where a list of char
// would make them narrowing errors. Values must lie in 0 to 255 to survive the cast.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values)
        text.push_back(static_cast<char>(value));
    return text;
}

TEST(SingleByteDecoder, EveryByteOfEveryIndexDecodesToItsCodePoint) {
    auto const encodings = read_json(WHATWG_ENCODINGS_JSON);
    std::size_t checked = 0;
    for (auto const& group : encodings) {
        if (group["heading"] != "Legacy single-byte encodings")
            continue;
        for (auto const& encoding : group["encodings"]) {
            auto const name = encoding["name"].get<std::string>();
            // The standard's table of single-byte encodings gives ISO-8859-8-I the index of
            // ISO-8859-8; every other index is named after its encoding in lower case.
            std::string index_name = name == "ISO-8859-8-I" ? "iso-8859-8" : name;
            for (auto& c : index_name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto const& index = indexes()[index_name];
            // One entry for each byte from 80 to FF; stopping here keeps the lookup below within
            // bounds.
            ASSERT_EQ(index.size(), 128u) << index_name;
            for (int byte = 0; byte < 256; ++byte) {
                SCOPED_TRACE(name + " byte " + std::to_string(byte));
                std::string expected;
                // Bytes below 80 stand for themselves and are not in the index. The rest look up
                // byte - 0x80: DB in windows-874 is entry 91, which is null, so U+FFFD is
                // expected.
                if (byte < 0x80)
                    expected = std::string(1, static_cast<char>(byte));
                else if (auto const& code_point = index[byte - 0x80]; code_point.is_null())
                    expected = FFFD;
                else
                    expected = utf8(code_point.get<char32_t>());
                EXPECT_EQ(decode(name, std::string(1, static_cast<char>(byte))), expected);
            }
            ++checked;
        }
    }
    // Fails if the heading compared above stops matching, which would otherwise let the test pass
    // with nothing decoded.
    EXPECT_EQ(checked, 28u);
}

// Every pointer of a multi-byte index, written as the bytes that the decoder reads as it.
TEST(MultiByteDecoder, EveryIndexEntryDecodesThroughEachEncodingThatUsesIt) {
    struct Case {
        std::string_view encoding;
        std::string_view index;
        // The bytes for a pointer, or nothing for a pointer this encoding reads another way.
        std::function<std::optional<std::string>(int)> bytes_for;
    };
    // Turns 0 to 189 into a trail byte while stepping over 7F: 62 gives 7E, 63 gives 80 and 189
    // gives FE.
    auto const trail_190 = [](int trail) { return trail + (trail < 0x3F ? 0x40 : 0x41); };
    auto const euc_jp = [](int p, std::string const& prefix) -> std::optional<std::string> {
        if (p >= 94 * 94)
            return std::nullopt;
        // Pointer 283 is 3 × 94 + 1, so its bytes are A4 A2.
        return prefix + bytes({p / 94 + 0xA1, p % 94 + 0xA1});
    };
    Case const cases[] = {
        {"gb18030", "gb18030",
         [&](int p) {
             return bytes({p / 190 + 0x81, trail_190(p % 190)});
         }},
        {"GBK", "gb18030",
         [&](int p) {
             return bytes({p / 190 + 0x81, trail_190(p % 190)});
         }},
        {"EUC-KR", "euc-kr",
         [](int p) {
             // Trail bytes run from 41 to FE without a gap, so one offset is enough: pointer 9026
             // is 47 × 190 + 96, giving B0 A1.
             return bytes({p / 190 + 0x81, p % 190 + 0x41});
         }},
        {"Big5", "big5",
         [](int p) -> std::optional<std::string> {
             int const trail = p % 157;
             // The 157 trail bytes lie in two runs, 40 to 7E and A1 to FE, so 62 gives 7E and 63
             // jumps to A1.
             return bytes({p / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62)});
         }},
        // Lead and trail bytes A1 to FE reach 94 × 94 pointers; the IBM extensions of JIS X 0208
        // past them are for Shift_JIS alone.
        {"EUC-JP", "jis0208", [&](int p) { return euc_jp(p, ""); }},
        {"EUC-JP", "jis0212", [&](int p) { return euc_jp(p, "\x8F"); }},
        {"ISO-2022-JP", "jis0208",
         [](int p) -> std::optional<std::string> {
             // The escape's lead and trail bytes reach 94 × 94 pointers.
             if (p >= 94 * 94)
                 return std::nullopt;
             // Pointer 283 becomes 24 22 here. The body ends without an escape back to ASCII, and
             // that must not add an error.
             return "\x1B$B" + bytes({p / 94 + 0x21, p % 94 + 0x21});
         }},
        {"Shift_JIS", "jis0208",
         [](int p) -> std::optional<std::string> {
             // Pointers 8836 to 10715 are Windows' end-user-defined characters.
             if (p >= 8836 && p <= 10715)
                 return std::nullopt;
             // Lead bytes skip A0 to DF, where the single-byte katakana lie, and trail bytes skip
             // 7F. Pointer 283 is 1 × 188 + 95, giving 82 A0. The pointers left out above would be
             // F0 40 to F9 FC; the Shift_JIS rows further down test both ends.
             int const lead = p / 188;
             int const trail = p % 188;
             return bytes({lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41)});
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.encoding} + " / " + std::string{c.index});
        auto const& index = indexes()[std::string{c.index}];
        ASSERT_TRUE(index.is_array());
        std::size_t decoded = 0;
        std::size_t mismatches = 0;
        for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
            if (index[pointer].is_null())
                continue;
            auto const input = c.bytes_for(static_cast<int>(pointer));
            if (!input)
                continue;
            auto const expected = utf8(index[pointer].get<char32_t>());
            auto const text = decode(c.encoding, *input);
            // Every pointer is checked; only the first mismatches are spelled out.
            if (text != expected && ++mismatches <= 10)
                ADD_FAILURE() << "pointer " << pointer << ": " << testing::PrintToString(text) << " instead of "
                              << testing::PrintToString(expected);
            ++decoded;
        }
        EXPECT_EQ(mismatches, 0u);
        // The mismatch count alone would also be zero if every pointer had been skipped.
        EXPECT_GT(decoded, 0u);
    }
}

struct Row {
    std::string_view label;
    std::string body;
    std::string text;
};

void expect_rows(std::string_view encoding, std::initializer_list<Row> rows) {
    for (auto const& row : rows) {
        // Rows from all the tests fail on the same EXPECT line, so the trace is what tells them
        // apart.
        SCOPED_TRACE(std::string{encoding} + ": " + std::string{row.label});
        EXPECT_EQ(decode(encoding, row.body), row.text);
    }
}

TEST(SingleByteDecoder, ReadsTheBytesOtherConvertersGetWrong) {
    expect_rows("ISO-8859-16", {{"s with comma below", "Zi\xBA", "Zi\xC8\x99"}});
    expect_rows("KOI8-U", {{"short u", "\xAE", "\xD1\x9E"}, {"capital short u", "\xBE", "\xD0\x8E"}});
    // The index has no code point for DB to DE: four errors, each its own U+FFFD.
    expect_rows("windows-874", {{"unassigned run", "\xDA\xDB\xDC\xDD\xDE\xDF",
                                 "\xE0\xB8\xBA" + std::string{FFFD} + std::string{FFFD} + std::string{FFFD} +
                                     std::string{FFFD} + "\xE0\xB8\xBF"}});
    expect_rows("windows-1252", {{"C1 bytes Windows leaves undefined", "\x81\x9D", "\xC2\x81\xC2\x9D"}});
}

TEST(Gb18030Decoder, ReadsTwoAndFourByteFormsAndRereadsWhatEndsThemEarly) {
    std::string const f = std::string{FFFD};
    for (std::string_view encoding : {"gb18030", "GBK"}) {
        // The four bytes count in steps of 10, 126 and 10: 81 35 F4 37 is ((0 × 10 + 5) × 126 +
        // 115) × 10 + 7 = 7457. 90 30 81 30 is 189000 and means U+10000, so 1237575, written E3 32
        // 9A 35, is U+10FFFF and the next pointer is an error. A bad third or fourth byte costs
        // only the first one: in 81 30 81 41 the 30 comes out as 0 and 81 41 is decoded as a pair.
        expect_rows(encoding, {
                                  {"euro sign byte", "\x80", "\xE2\x82\xAC"},
                                  {"two-byte form", "\x81\x40", "\xE4\xB8\x82"},
                                  {"four-byte U+0080", "\x81\x30\x81\x30", "\xC2\x80"},
                                  {"four-byte pointer 7457", "\x81\x35\xF4\x37", "\xEE\x9F\x87"},
                                  {"last BMP range pointer", "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
                                  {"gap after the BMP ranges", "\x84\x31\xA5\x30", f},
                                  {"first supplementary pointer", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
                                  {"U+10FFFF", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
                                  {"past U+10FFFF", "\xE3\x32\x9A\x36", f},
                                  {"lead byte at the end", "a\x81", "a" + f},
                                  {"two of four bytes at the end", "\x81\x30", f},
                                  {"three of four bytes at the end", "\x81\x30\x81", f},
                                  {"ASCII trail byte read again", "\x81\x20", f + " "},
                                  {"trail byte outside every range", "\x81\xFFz", f + "z"},
                                  {"bad third byte: second and third read again", "\x81\x30\x20", f + "0 "},
                                  {"bad fourth byte: second, third and fourth read again", "\x81\x30\x81\x41",
                                   f + "0\xE4\xB8\x84"},
                                  {"FF", "\xFF", f},
                              });
    }
}

TEST(Big5Decoder, ReadsTwoCodePointRowsPlaneTwoAndRereadsAsciiTrailBytes) {
    std::string const f = std::string{FFFD};
    // 88 62 is pointer 7 × 157 + 34 = 1133, one of four here that give a letter plus a combining
    // mark, two code points for one pair. After a failed pair an ASCII trail byte is read again,
    // so A4 30 keeps its 0, while a trail byte of 80 is swallowed with its lead and leaves one
    // U+FFFD.
    expect_rows("Big5", {
                            {"common ideograph", "\xA4\x40", "\xE4\xB8\x80"},
                            {"E circumflex macron", "\x88\x62", "\xC3\x8A\xCC\x84"},
                            {"E circumflex caron", "\x88\x64", "\xC3\x8A\xCC\x8C"},
                            {"e circumflex macron", "\x88\xA3", "\xC3\xAA\xCC\x84"},
                            {"e circumflex caron", "\x88\xA5", "\xC3\xAA\xCC\x8C"},
                            {"plane 2", "\x87\x45", "\xF0\xA7\x89\xA7"},
                            {"lead byte at the end", "\xA4", f},
                            {"ASCII trail byte read again", "\xA4\x30", f + "0"},
                            {"trail byte between the ranges", "\xA4\x80z", f + "z"},
                            {"80 is no lead byte", "\x80", f},
                            {"FF is no lead byte", "\xFF", f},
                        });
}

TEST(EucJpDecoder, ReadsKatakanaAndJis0212AfterTheirPrefixes) {
    std::string const f = std::string{FFFD};
    // 8F selects JIS X 0212 for one character only: A2 AF is its pointer 1 × 94 + 14 = 108, and
    // the A4 A2 after it is read from JIS X 0208 again. A sequence cut off by the end yields one
    // U+FFFD, however many bytes it had.
    expect_rows("EUC-JP", {
                              {"JIS X 0208", "\xA4\xA2", "\xE3\x81\x82"},
                              {"8E: half-width katakana", "\x8E\xA1\x8E\xDF", "\xEF\xBD\xA1\xEF\xBE\x9F"},
                              {"8E with a byte past the katakana", "\x8E\xE0", f},
                              {"8F: JIS X 0212", "\x8F\xA2\xAF", "\xCB\x98"},
                              {"8F then JIS X 0208 again", "\x8F\xA2\xAF\xA4\xA2", "\xCB\x98\xE3\x81\x82"},
                              {"8F with an unassigned JIS X 0212 pointer", "\x8F\xA1\xA1", f},
                              {"8F with an ASCII byte read again", "\x8F\x41", f + "A"},
                              {"8F lead at the end", "\x8F\xA2", f},
                              {"lead byte at the end", "\xA4", f},
                              {"ASCII trail byte read again", "\xA4\x41", f + "A"},
                              {"FF", "\xFF", f},
                          });
}

TEST(Iso2022JpDecoder, FollowsItsEscapesAndItsStateAfterABadByte) {
    std::string const f = std::string{FFFD};
    // An escape directly after another is an error although both are valid. In a failed escape
    // only ESC is lost, and what follows is read again in the state that was current: after ESC $
    // B, the line feed behind a lone ESC is a second error, not text. ESC in place of a trail byte
    // ends the pair with one U+FFFD and still begins an escape.
    expect_rows("ISO-2022-JP",
                {
                    {"JIS X 0208 and back", "\x1B$B$\"\x1B(Ba",
                     "\xE3\x81\x82"
                     "a"},
                    {"ESC $ @ as well", "\x1B$@$\"", "\xE3\x81\x82"},
                    {"Roman",
                     "\x1B(J\x5C\x7E"
                     "a",
                     "\xC2\xA5\xE2\x80\xBE"
                     "a"},
                    {"katakana", "\x1B(I\x21\x5F", "\xEF\xBD\xA1\xEF\xBE\x9F"},
                    {"katakana state refuses other bytes", "\x1B(I\x60", f},
                    {"shift bytes are errors", "\x0E\x0F", f + f},
                    {"bytes above 7F are errors", "\x80", f},
                    {"two escapes with nothing between", "\x1B(B\x1B(Ba", f + "a"},
                    {"escape after text is fine", "\x1B(Ba\x1B(Bb", "ab"},
                    {"unknown escape read again as text", "\x1B(Xa", f + "(Xa"},
                    {"ESC alone at the end", "a\x1B", "a" + f},
                    {"ESC then another byte read again", "\x1Bx", f + "x"},
                    {"ESC $ at the end", "\x1B$", f + "$"},
                    {"unmapped pointer", "\x1B$B\x29\x21", f},
                    {"lead byte state refuses a space", "\x1B$B\x20", f},
                    {"trail byte missing at the end", "\x1B$B$", f},
                    // A bad trail byte is dropped and the next pair is read in the
                    // same two-byte state.
                    {"state after a bad trail byte", "\x1B$B$\n$\"", f + "\xE3\x81\x82"},
                    {"ESC as trail byte still starts an escape", "\x1B$B$\x1B(Ba", f + "a"},
                    {"failed escape returns to the two-byte state", "\x1B$B\x1B\n$\"", f + f + "\xE3\x81\x82"},
                });
}

TEST(ShiftJisDecoder, ReadsSingleBytesEudcAndRereadsAsciiTrailBytes) {
    std::string const f = std::string{FFFD};
    // End-user-defined characters count up from U+E000: F0 40 is pointer 47 × 188 = 8836 and gives
    // U+E000, and F9 FC is 10715, which is 1879 further on, at U+E757. 7F is ASCII and so is read
    // again after a failed pair, while FD is dropped with its lead byte.
    expect_rows("Shift_JIS", {
                                 {"80 is U+0080", "\x80", "\xC2\x80"},
                                 {"half-width katakana", "\xA1\xDF", "\xEF\xBD\xA1\xEF\xBE\x9F"},
                                 {"A0 is no character", "\xA0", f},
                                 {"FD is no lead byte", "\xFD", f},
                                 {"hiragana", "\x82\xA0", "\xE3\x81\x82"},
                                 {"first end-user-defined character", "\xF0\x40", "\xEE\x80\x80"},
                                 {"last end-user-defined character", "\xF9\xFC", "\xEE\x9D\x97"},
                                 {"lead byte at the end", "\x82", f},
                                 {"ASCII trail byte read again", "\x82\x20", f + " "},
                                 {"7F is no trail byte and is read again", "\x82\x7F", f + "\x7F"},
                                 {"FD is no trail byte", "\x82\xFDz", f + "z"},
                             });
}

TEST(EucKrDecoder, ReadsItsWholeLeadRangeAndRereadsAsciiTrailBytes) {
    std::string const f = std::string{FFFD};
    // 81 41 is pointer 0, the lowest pair there is. The 30 after lead B0 survives as 0, so a
    // broken pair does not swallow ASCII text.
    expect_rows("EUC-KR", {
                              {"hangul syllable", "\xB0\xA1", "\xEA\xB0\x80"},
                              {"extended range lead 81", "\x81\x41", "\xEA\xB0\x82"},
                              {"lead byte at the end", "\xB0", f},
                              {"ASCII trail byte read again", "\xB0\x30", f + "0"},
                              {"80 is no lead byte", "\x80", f},
                              {"FF is no lead byte", "\xFF", f},
                          });
}

TEST(Utf16Decoder, PairsSurrogatesAndRereadsTheUnitAfterALoneOne) {
    std::string const f = std::string{FFFD};
    // 3D D8 00 DE holds the units D83D DE00, which join to 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600. A lead surrogate without its partner is one error and the next unit is read afresh,
    // so D800 D800 DC00 gives U+FFFD and then U+10000. A lead surrogate and a stray byte left
    // together at the end make one U+FFFD, not two.
    expect_rows("UTF-16LE",
                {
                    {"pair", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
                    {"lead surrogate then another pair", "\x00\xD8\x00\xD8\x00\xDC"s, f + "\xF0\x90\x80\x80"},
                    {"lone trail surrogate",
                     "\x00\xDC"
                     "a\0"s,
                     f + "a"},
                    {"lead surrogate at the end", "\x00\xD8"s, f},
                    {"odd byte at the end", "a\0b"s, "a" + f},
                    {"lead surrogate and an odd byte at the end", "\x00\xD8x"s, f},
                });
    expect_rows("UTF-16BE", {
                                {"pair", "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
                                {"lead surrogate then text",
                                 "\xD8\x00\x00"
                                 "a"s,
                                 f + "a"},
                                {"odd byte at the end", "\0a\0"s, "a" + f},
                            });
}

TEST(ReplacementDecoder, ReadsAnyBodyAsOneReplacementCharacter) {
    // The length of the body does not matter unless it is zero, which gives no U+FFFD at all.
    expect_rows("replacement", {
                                   {"text", "anything at all", std::string{FFFD}},
                                   {"one byte", "\x80", std::string{FFFD}},
                                   {"nothing", "", ""},
                               });
}

} // namespace

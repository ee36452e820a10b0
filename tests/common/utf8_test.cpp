/*
 * Runs the UTF-8 helpers over tables of raw byte strings, with one test for each concern:
 * replacing ill-formed input, judging validity, reading the first sequence, and encoding a code
 * point. The tables sit on the edges of the encoding, such as the first and last value of each
 * length, the surrogate range and U+10FFFF. Decoding and validity are also checked against each
 * other on the same inputs.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// The UTF-8 encoding of the replacement character U+FFFD.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string replacements(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text.append(FFFD);
    return text;
}

TEST(Utf8Decode, ReplacesEachMaximalIllFormedSubsequenceOnce) {
    struct Case {
        std::string_view label;
        std::string bytes;
        std::string text;
    };
    // The s suffix keeps the NUL, where a plain literal would end at it. The number of
    // replacements follows the longest valid prefix: E2 82 before z is one, because 82 may follow
    // E2, while E0 80 AF is three, because E0 needs A0 to BF next and the two bytes left over
    // cannot start anything. In the mixed row F1 80 80, E1 80 and C2 give the first three
    // replacements.
    Case const cases[] = {
        {"ASCII with NUL", "a\0b"s, "a\0b"s},
        {"well-formed of every length", "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8A",
         "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8C\x8A"},
        // A byte that cannot continue the sequence ends it and is read again on its own.
        {"truncated three-byte form before ASCII", "\x61\xE2\x82\x7A", "a" + replacements(1) + "z"},
        {"truncated three-byte form at the end", "\xE2\x82", replacements(1)},
        {"lead byte alone at the end", "a\xE2", "a" + replacements(1)},
        {"truncated four-byte form at the end", "\xF0\x9F\x98", replacements(1)},
        {"truncated four-byte form before ASCII", "\xF0\x90\x80\x41", replacements(1) + "A"},
        {"four-byte lead before another lead", "\xF0\x9F\xC3\xA9", replacements(1) + "\xC3\xA9"},
        {"bad second byte", "\xE2\x28\xA1", replacements(1) + "(" + replacements(1)},
        // Overlong forms: the lead byte itself can never start a valid sequence, or its range
        // check fails on the second byte; either way every byte is its own subsequence.
        {"overlong two-byte", "\xC0\xAF", replacements(2)},
        {"overlong two-byte C1", "\xC1\xBF", replacements(2)},
        {"overlong three-byte", "\xE0\x80\xAF", replacements(3)},
        {"overlong four-byte", "\xF0\x80\x80\xAF", replacements(4)},
        {"surrogate", "\xED\xA0\x80", replacements(3)},
        {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", replacements(4)},
        {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"F5 lead", "\xF5\x80", replacements(2)},
        {"FF", "\xFF", replacements(1)},
        {"lone continuation bytes", "\x80\xBF", replacements(2)},
        // The Unicode Standard's own example of the practice (chapter 3, U+FFFD substitution).
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + replacements(3) + "b" + replacements(1) + "c" + replacements(2) + "d"},
        {"empty", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(common::utf8::decode(c.bytes), c.text);
        // Decoding leaves well-formed text alone and changes everything else, so a row is valid
        // exactly when its expected text equals its bytes.
        EXPECT_EQ(common::utf8::is_valid(c.bytes), c.bytes == c.text);
    }
}

TEST(Utf8Validity, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string_view label;
        std::string bytes;
        bool valid;
    };
    // Valid rows join the ends of a range: C2 80 is U+0080 and DF BF is U+07FF. The overlong rows
    // lie just below the smallest allowed form, as E0 9F BF does below E0 A0 80.
    Case const cases[] = {
        {"ASCII with NUL", std::string("a\0b", 3), true},
        {"two bytes", "\xC2\x80\xDF\xBF", true},
        {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"overlong two", "\xC1\xBF", false},
        {"overlong three", "\xE0\x9F\xBF", false},
        {"overlong four", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"lone continuation", "\x80", false},
        {"truncated", "\xE2\x82", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"FF", "\xFF", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(common::utf8::is_valid(c.bytes), c.valid);
    }
}

TEST(Utf8Sequence, AnswersTheScalarValueAndLength) {
    struct Case {
        std::string_view bytes;
        bool valid;
        char32_t code_point;
        std::size_t length;
    };
    // Bytes after the first sequence must not count, so "A" followed by C3 is valid with length 1.
    // For ill-formed input the length is the number of bytes that one replacement covers: 3 for
    // the cut-off F0 9F 8C, but 1 for ED A0 80, since A0 may not follow ED.
    Case const cases[] = {
        {"A\xC3", true, 0x41, 1},
        {"\xC3\xA9z", true, 0xE9, 2},
        {"\xE2\x82\xAC", true, 0x20AC, 3},
        {"\xF0\x9F\x8C\x8A", true, 0x1F30A, 4},
        {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
        {"\xF0\x9F\x8C", false, 0xFFFD, 3},
        {"\xE2\x82z", false, 0xFFFD, 2},
        {"\xED\xA0\x80", false, 0xFFFD, 1},
        {"\xFF", false, 0xFFFD, 1},
    };
    for (auto const& c : cases) {
        // Prints the bytes in escaped form, because several rows are not valid text.
        SCOPED_TRACE(testing::PrintToString(std::string{c.bytes}));
        auto const sequence = common::utf8::first_sequence(c.bytes);
        EXPECT_EQ(sequence.valid, c.valid);
        EXPECT_EQ(sequence.code_point, c.code_point);
        EXPECT_EQ(sequence.length, c.length);
    }
}

TEST(Utf8Append, EncodesEachLengthUpToItsLastCodePoint) {
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    };
    // Neighbouring rows straddle each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
    // The NUL row gives its length explicitly, since a view made from the bare literal would be
    // empty.
    Case const cases[] = {
        {0x00, std::string_view{"\0", 1}},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (auto const& c : cases) {
        // Cast so that the trace shows a number, 2048 for 0x800, as char32_t does not print as a
        // character.
        SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
        // Starts with some text to show that append adds to the string and does not overwrite it.
        std::string out = "x";
        common::utf8::append(out, c.code_point);
        EXPECT_EQ(out, "x" + std::string{c.bytes});
    }
}

} // namespace

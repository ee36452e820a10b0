#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the WHATWG Encoding Standard reads it: well-formed means no overlong form, no surrogate
// and nothing past U+10FFFF, and decoding replaces each maximal ill-formed subsequence (the longest
// start of a sequence that could still have become well-formed) with one U+FFFD. That is also the
// Unicode Standard's recommended practice, so every reader of bytes here agrees on the text.
namespace common::utf8 {

inline constexpr char32_t REPLACEMENT_CODE_POINT = 0xFFFD;
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The first sequence of a byte string.
struct Sequence {
    // False for an ill-formed subsequence, which reads as U+FFFD.
    bool valid = false;
    char32_t code_point = REPLACEMENT_CODE_POINT;
    // The bytes it takes; at least 1.
    std::size_t length = 1;
};

// The sequence that `bytes` (not empty) starts with: a well-formed one with its scalar value, or
// the maximal ill-formed subsequence there. A byte that cannot continue the sequence is not part
// of it, so "E2 82 7A" is one ill-formed subsequence "E2 82" and then "z".
Sequence first_sequence(std::string_view bytes) noexcept;

// True when all of `bytes` is well-formed.
bool is_valid(std::string_view bytes) noexcept;

// `bytes` as well-formed UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

} // namespace common::utf8

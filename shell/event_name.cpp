#include "shell/event_name.h"

#include "common/utf8.h"

#include <algorithm>
#include <iterator>

namespace shell {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Letters are the Alphabetic property; digits every numeric category, so that the rule admits "Ⅻ"
// and "٣" as well as "3". Sorted, generated at build time from the Unicode Character Database.
constexpr CodePointRange LETTERS_AND_DIGITS[] = {
#include "letter_digit_ranges.inc"
};

bool is_letter_or_digit(char32_t c) {
    auto const after =
        std::upper_bound(std::begin(LETTERS_AND_DIGITS), std::end(LETTERS_AND_DIGITS), c,
                         [](char32_t value, CodePointRange const& range) { return value < range.first; });
    return after != std::begin(LETTERS_AND_DIGITS) && c <= std::prev(after)->last;
}

} // namespace

bool is_valid_event_name(std::string_view name) {
    while (!name.empty()) {
        auto const sequence = common::utf8::first_sequence(name);
        if (!sequence.valid)
            return false;
        name.remove_prefix(sequence.length);
        char32_t const c = sequence.code_point;
        if (c != '-' && c != '/' && c != ':' && c != '_' && !is_letter_or_digit(c))
            return false;
    }
    return true;
}

} // namespace shell

/*
 * Reads and writes UTF-8 one sequence at a time. first_sequence holds the rules for judging bytes;
 * is_valid and decode call it in a loop and drop the reported length from the front of their view,
 * which ends because that length is at least 1. append goes the other way and relies on its caller
 * for a code point in range. No state is kept between calls.
 */
#include "common/utf8.h"

#include <cassert>

namespace common::utf8 {

Sequence first_sequence(std::string_view bytes) noexcept {
    assert(!bytes.empty());
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char const lead = byte(0);
    if (lead < 0x80)
        return {true, lead, 1};

    std::size_t needed = 0;
    char32_t code_point = 0;
    // The range the second byte must lie in; it is narrower than 80 to BF exactly where the
    // sequence would otherwise be overlong (E0, F0), a surrogate (ED) or past U+10FFFF (F4).
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // C0 and C1 are left out because they could start nothing but overlong forms of ASCII. They
    // fall to the last branch with stray continuation bytes and F5 to FF, as one bad byte of
    // length 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return {};
    }

    for (std::size_t seen = 1; seen <= needed; ++seen) {
        // The length reported on failure leaves out the offending byte, so the caller reads it
        // again as a new start: F0 9F 41 fails with length 2, and 41 is then a letter of its own.
        if (seen >= bytes.size())
            return {false, REPLACEMENT_CODE_POINT, seen};
        unsigned char const next = byte(seen);
        if (next < lower || next > upper)
            return {false, REPLACEMENT_CODE_POINT, seen};
        // The narrowed range is for the second byte alone.
        lower = 0x80;
        upper = 0xBF;
        // E2 82 AC goes from 2 to 82 to 20AC.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {true, code_point, needed + 1};
}

bool is_valid(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        auto const sequence = first_sequence(bytes);
        if (!sequence.valid)
            return false;
        bytes.remove_prefix(sequence.length);
    }
    return true;
}

std::string decode(std::string_view bytes) {
    std::string text;
    // Exact for well-formed input; a single bad byte grows to three, so the string may still
    // reallocate.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto const sequence = first_sequence(bytes);
        if (sequence.valid)
            text.append(bytes.substr(0, sequence.length));
        else
            text.append(REPLACEMENT_CHARACTER);
        bytes.remove_prefix(sequence.length);
    }
    return text;
}

void append(std::string& out, char32_t code_point) {
    assert(code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF));
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

} // namespace common::utf8

#pragma once

#include "common/result.h"

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The JSON record helpers every subsystem shares: a compact writer and a strict reader for
// records whose members are all strings (every record the launcher reads is of that kind).
namespace common::json {

// Appends `text` as a JSON string: quotation mark, reverse solidus and characters below
// U+0020 escaped, everything else copied unchanged.
void append_string(std::string& out, std::string_view text);

// Builds one compact object, members in the order they are added:
//   ObjectWriter w; w.add("version", v); std::string text = w.finish();
class ObjectWriter {
public:
    ObjectWriter& add(std::string_view name, std::string_view value);
    ObjectWriter& add(std::string_view name, char const* value) { return add(name, std::string_view{value}); }
    ObjectWriter& add(std::string_view name, bool value);
    ObjectWriter& add(std::string_view name, std::uint64_t value);
    // Closes the object and hands over its text; the writer then starts a new, empty object.
    std::string finish();

private:
    void add_name(std::string_view name);
    std::string m_text = "{";
};

enum class ArrayForm { Accepted, Rejected };

// How the reader answers a text that is not JSON at all. A syntax error names the byte where
// reading stopped after this text ("syntax error at byte 7"); the other two are whole texts.
inline constexpr std::string_view SYNTAX_ERROR = "syntax error";
inline constexpr std::string_view UNEXPECTED_BYTE_ORDER_MARK = "unexpected byte-order mark";
inline constexpr std::string_view INVALID_UTF8 = "invalid UTF-8";

// Reads `text` as one record of string members, answering the values in the order of `names`.
// Accepted: exactly one JSON value, only space/tab/LF/CR around it, valid UTF-8, no byte-order
// mark; an object holding each name exactly once as a string (other members ignored, whatever
// they hold), or — when `array_form` allows — an array of exactly the member values in order.
// Everything else fails with a short description ("missing field `refresh`",
// "duplicate field `access`", "invalid type: integer `5`, expected a string", ...). A text that
// is not JSON is always answered with one of the three texts above, even when it also breaks
// the record's rules before the point where its syntax fails.
Result<std::vector<std::string>>
read_string_record(std::string_view text, std::initializer_list<std::string_view> names, ArrayForm array_form);

// The same for texts held in other forms; without these, a std::string or a literal would fit the
// text and the decoded-value overloads equally well.
inline Result<std::vector<std::string>>
read_string_record(std::string const& text, std::initializer_list<std::string_view> names, ArrayForm array_form) {
    return read_string_record(std::string_view{text}, names, array_form);
}
inline Result<std::vector<std::string>>
read_string_record(char const* text, std::initializer_list<std::string_view> names, ArrayForm array_form) {
    return read_string_record(std::string_view{text}, names, array_form);
}

// The same rules for a value that is already decoded (duplicate members cannot occur there).
Result<std::vector<std::string>>
read_string_record(nlohmann::json const& value, std::initializer_list<std::string_view> names, ArrayForm array_form);

// True when `text` is exactly one JSON value under the reader's rules: valid UTF-8, no byte-order
// mark, only space/tab/LF/CR around the value. Any nesting depth is accepted without recursion.
bool is_valid_json_text(std::string_view text) noexcept;

} // namespace common::json

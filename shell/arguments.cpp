/*
 * Turns one member of a bridge call's JSON arguments into a typed value, or into the failure text
 * that goes back to the page. Each decoder first looks the key up, answers a missing key, then
 * checks the value and converts it; the first check that fails decides the text, so the order of
 * the checks is part of the answer. The bridge puts the lone surrogate marker into the payload
 * before a decoder runs, and the decoders here recognise it by its JSON type. Nothing is kept
 * between calls.
 */
#include "shell/arguments.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <limits>

namespace shell {

namespace {

// The pointer refers into `arguments`, so it is good only while that value lives unchanged.
// Arguments that are no object, such as an array or null, read as if the key were missing. A key
// that is present with a JSON null gives a non-null pointer, so a caller reports a wrong type
// rather than a missing key.
nlohmann::json const* find_argument(nlohmann::json const& arguments, std::string_view key) {
    if (!arguments.is_object())
        return nullptr;
    auto const found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

// The first of the record's members that the record reader looks at and that held a lone
// surrogate, as long as every member before it reads well: the reader's own answer for an
// earlier missing or mistyped member comes first.
bool record_reads_lone_surrogate(nlohmann::json const& value, std::initializer_list<std::string_view> names) {
    if (value.is_object()) {
        // Goes by the order of `names`, not by the order of the object's members. With `access`
        // missing and `refresh` marked, the first step returns false, and the reader's own error
        // is the answer.
        for (auto name : names) {
            auto const member = value.find(name);
            if (member == value.end())
                return false;
            if (is_lone_surrogate_marker(*member))
                return true;
            if (!member->is_string())
                return false;
        }
        return false;
    }
    // A record may also come as an array with one element for each name, in order; an array of
    // another length is left to the reader.
    if (value.is_array() && value.size() == names.size()) {
        for (auto const& element : value) {
            if (is_lone_surrogate_marker(element))
                return true;
            if (!element.is_string())
                return false;
        }
    }
    return false;
}

} // namespace

nlohmann::json lone_surrogate_marker() {
    return nlohmann::json::binary({});
}

// Looks at the type alone, which suffices because parsed JSON text holds no binary value.
bool is_lone_surrogate_marker(nlohmann::json const& value) {
    return value.is_binary();
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: command ");
    text.append(command).append(" missing required key ").append(key);
    return text;
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view description) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(description);
    return text;
}

std::string describe_wrong_type(nlohmann::json const& value, std::string_view expected) {
    std::string unexpected;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        unexpected = "null";
        break;
    case nlohmann::json::value_t::boolean:
        unexpected = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        unexpected = "integer `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::number_float:
        unexpected = "floating point `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::string:
        // The dump brings its own quotes and escapes, so no backticks are added: the text abc
        // gives `invalid type: string "abc", expected u32`.
        unexpected = "string " + value.dump();
        break;
    case nlohmann::json::value_t::binary:
        // A string whose characters were dropped for a lone surrogate.
        unexpected = "string";
        break;
    case nlohmann::json::value_t::array:
        unexpected = "sequence";
        break;
    case nlohmann::json::value_t::object:
        unexpected = "map";
        break;
    default:
        unexpected = "value";
        break;
    }
    std::string text = "invalid type: " + unexpected + ", expected ";
    text.append(expected);
    return text;
}

Result<std::string> decode_string(nlohmann::json const& arguments, std::string_view command, std::string_view key) {
    auto const* value = find_argument(arguments, key);
    if (!value)
        return Error{missing_key_text(command, key)};
    // Has to come before the string check: the marker is binary, so it would otherwise be answered
    // with "invalid type: string, expected a string".
    if (is_lone_surrogate_marker(*value))
        return Error{invalid_argument_text(command, key, LONE_SURROGATE_DESCRIPTION)};
    if (!value->is_string())
        return Error{invalid_argument_text(command, key, describe_wrong_type(*value, "a string"))};
    return value->get<std::string>();
}

Result<std::uint32_t> decode_u32(nlohmann::json const& arguments, std::string_view command, std::string_view key) {
    auto const* value = find_argument(arguments, key);
    if (!value)
        return Error{missing_key_text(command, key)};
    // A JSON reader stores a non-negative integer as unsigned, a value built in code as signed.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
        value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    // Integers that are negative or too large end here: -1 fails the sign test and 4294967296 is
    // one past the limit. An unsigned value above the signed 64-bit range turns negative in that
    // sign test and is refused too. A float such as 5.0 is no integer, even when whole, and gets
    // the wrong type text below.
    if (value->is_number_integer())
        return Error{
            invalid_argument_text(command, key, "invalid value: integer `" + value->dump() + "`, expected u32")};
    return Error{invalid_argument_text(command, key, describe_wrong_type(*value, "u32"))};
}

Result<common::AuthTokens> decode_auth_tokens(nlohmann::json const& arguments, std::string_view command,
                                              std::string_view key) {
    auto const* value = find_argument(arguments, key);
    if (!value)
        return Error{missing_key_text(command, key)};
    // Asked before the reader runs, so that a marked token is answered with the surrogate text;
    // otherwise the reader's error becomes the description.
    if (record_reads_lone_surrogate(*value, {"access", "refresh"}))
        return Error{invalid_argument_text(command, key, LONE_SURROGATE_DESCRIPTION)};
    auto tokens = common::read_auth_tokens(*value);
    if (!tokens)
        return Error{invalid_argument_text(command, key, tokens.error())};
    return std::move(*tokens);
}

Result<std::string> decode_event_target(nlohmann::json const& arguments, std::string_view command,
                                        std::string_view key) {
    auto const* value = find_argument(arguments, key);
    if (!value)
        return Error{missing_key_text(command, key)};
    // A target that was itself a marked string is answered here as "invalid type: string, expected
    // struct EventTarget"; only a marked `kind` gets the surrogate text.
    if (!value->is_object())
        return Error{invalid_argument_text(command, key, describe_wrong_type(*value, "struct EventTarget"))};
    auto const kind = value->find("kind");
    if (kind == value->end())
        return Error{invalid_argument_text(command, key, "missing field `kind`")};
    if (is_lone_surrogate_marker(*kind))
        return Error{invalid_argument_text(command, key, LONE_SURROGATE_DESCRIPTION)};
    if (!kind->is_string())
        return Error{invalid_argument_text(command, key, describe_wrong_type(*kind, "a string"))};
    return kind->get<std::string>();
}

} // namespace shell

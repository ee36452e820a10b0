#pragma once

#include "common/auth_tokens.h"
#include "common/result.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// Decoding one argument of a bridge call: the value under `key` in the call's arguments object.
// A missing key or a value of the wrong JSON type fails with the call's failure text; keys the
// command does not use are never looked at.
namespace shell {

// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {description}"
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view description);

// What an argument decoder says of a string the command reads that holds a lone UTF-16 surrogate.
inline constexpr std::string_view LONE_SURROGATE_DESCRIPTION =
    "a text holds a lone UTF-16 surrogate, which is no character";

// The page's engine can send a string with a lone UTF-16 surrogate (a broken emoji pasted into the
// password), which is no text. The bridge puts this marker in place of each such string of a
// call's arguments, dropping its characters, and a decoder that reads one fails with
// LONE_SURROGATE_DESCRIPTION. It is a binary value, which no JSON text decodes to.
nlohmann::json lone_surrogate_marker();
bool is_lone_surrogate_marker(nlohmann::json const& value);

// "invalid type: integer `5`, expected a string" and its kin, for a value that is not `expected`.
std::string describe_wrong_type(nlohmann::json const& value, std::string_view expected);

Result<std::string> decode_string(nlohmann::json const& arguments, std::string_view command, std::string_view key);
Result<std::uint32_t> decode_u32(nlohmann::json const& arguments, std::string_view command, std::string_view key);
Result<common::AuthTokens> decode_auth_tokens(nlohmann::json const& arguments, std::string_view command,
                                              std::string_view key);
// An object whose `kind` member is a string (the event target); answers that kind.
Result<std::string> decode_event_target(nlohmann::json const& arguments, std::string_view command,
                                        std::string_view key);

} // namespace shell

#pragma once

#include "common/result.h"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace common {

// The pair of tokens the server issues at sign-in. Both are opaque texts: never parsed,
// trimmed or checked for expiry; the empty text is allowed.
struct AuthTokens {
    std::string access;
    std::string refresh;

    bool operator==(AuthTokens const&) const = default;
};

// The compact JSON form: {"access":"…","refresh":"…"}, UTF-8, standard escaping.
std::string to_json(AuthTokens const& tokens);

// Reads a whole text under the record rules: exactly one JSON value with only JSON
// whitespace around it; an object with `access` and `refresh` each exactly once as
// strings (other members ignored), or an array of exactly those two strings.
// The error is the record reader's description of what was wrong.
Result<AuthTokens> parse_auth_tokens(std::string_view text);

// The same rules for a value already decoded (the `tokens` argument of a bridge call).
Result<AuthTokens> read_auth_tokens(nlohmann::json const& value);

} // namespace common

/*
 * Converts the token pair to and from JSON. Both readers leave the record rules to the shared JSON
 * reader and pass its result through one helper, which builds the pair or forwards the error text.
 */
#include "common/auth_tokens.h"

#include "common/json.h"

#include <nlohmann/json.hpp>

namespace common {

namespace {

Result<AuthTokens> from_values(Result<std::vector<std::string>> values) {
    if (!values)
        return Error{std::move(values).error()};
    // Positions follow the name lists below: access first, refresh second.
    return AuthTokens{std::move((*values)[0]), std::move((*values)[1])};
}

} // namespace

std::string to_json(AuthTokens const& tokens) {
    return json::ObjectWriter{}.add("access", tokens.access).add("refresh", tokens.refresh).finish();
}

Result<AuthTokens> parse_auth_tokens(std::string_view text) {
    return from_values(json::read_string_record(text, {"access", "refresh"}, json::ArrayForm::Accepted));
}

Result<AuthTokens> read_auth_tokens(nlohmann::json const& value) {
    return from_values(json::read_string_record(value, {"access", "refresh"}, json::ArrayForm::Accepted));
}

} // namespace common

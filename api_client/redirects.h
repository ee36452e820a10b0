#pragma once

#include "api_client/transfer.h"

#include <optional>
#include <string>

// How the transfer follows a redirect: which replies it follows, where their Location leads, and
// the request it makes there.
namespace api_client {

// 301, 302, 303, 307 and 308 are followed; any other status, 300 and 304 included, is the reply.
bool is_followed_redirect(long status);

// `location` read against `base`, as an absolute address; nothing when it does not read as one.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location);

// The request a redirect leads to, made the way browsers and their kin make it: 303, and 301 or
// 302 after a POST, become a GET without body or content-type; 307 and 308 repeat method and
// body. The authorization header goes only to the scheme, host and port it was meant for.
HttpRequest redirected(HttpRequest const& previous, long status, std::string location);

} // namespace api_client

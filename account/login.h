#pragma once

#include "common/auth_tokens.h"
#include "common/result.h"
#include "common/runtime.h"

#include <string>

namespace account {

// Signs in with the arguments unchanged; answers the server's tokens or its error text.
// Touches no file.
common::Task<Result<common::AuthTokens>> login(std::string username, std::string password);

// The same against another base address, for the tests' loopback servers.
common::Task<Result<common::AuthTokens>> login(std::string base_url, std::string username, std::string password);

} // namespace account

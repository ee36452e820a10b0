#pragma once

#include "api_client/server.h"
#include "common/auth_tokens.h"
#include "common/result.h"
#include "common/runtime.h"

#include <string>

namespace account {

// Signs in at `server` with the arguments unchanged; answers the server's tokens or its error
// text. Touches no file.
common::Task<Result<common::AuthTokens>> login(api_client::Server server, std::string username, std::string password);

} // namespace account

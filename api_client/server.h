#pragma once

#include <string>
#include <string_view>

namespace api_client {

// Built in; nothing at run time changes it.
inline constexpr std::string_view API_BASE_URL = "http://127.0.0.1:8080";

// The launcher server that requests go to: its base address, to which each request's path and
// query are appended as they stand. The launcher's commands always name the built-in address;
// only callers with a server of their own (a loopback server in a test, the download benchmark)
// name another.
struct Server {
    std::string base_url{API_BASE_URL};
};

} // namespace api_client

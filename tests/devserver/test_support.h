#pragma once

#include "support/user_folders.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devserver::test {

// The suite's own temporary folder and whole-file helpers.
using test_support::read_bytes;
using test_support::TemporaryFolder;
using test_support::write_bytes;

// What a raw client saw of one connection: every byte, and whether the server closed it.
struct Received {
    std::string bytes;
    bool closed = false;
    bool timed_out = false;
};

// Connects to 127.0.0.1:port, sends `request` as it is and reads until the server closes the
// connection or `timeout` passes.
Received round_trip(std::uint16_t port, std::string const& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds{20});

struct Reply {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // raw, still chunk-framed when the reply is chunked

    std::optional<std::string> header(std::string_view name) const;
};

// Splits a reply at its first empty line; nothing when no complete head arrived.
std::optional<Reply> parse_reply(std::string const& bytes);

// The chunks of a chunked body, in order; nothing when the framing is broken or the last chunk is missing.
std::optional<std::vector<std::string>> decode_chunks(std::string_view body);

std::string post_request(std::string_view target, std::string_view body);
std::string get_request(std::string_view target, std::optional<std::string_view> authorization = std::nullopt);

// Runs a command line through the shell; answers its exit status.
int run_shell(std::string const& command);

} // namespace devserver::test

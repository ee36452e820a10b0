#pragma once

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The small part of HTTP/1.1 the stand-in server speaks: request heads as they arrive, with the
// header fields kept in order and spelling so that the request log shows exactly what a client sent.
namespace devserver::http {

struct Header {
    std::string name;
    std::string value;

    bool operator==(Header const&) const = default;
};

struct Request {
    std::string method;
    std::string target; // path and query, as sent
    std::string version;
    std::vector<Header> headers;
    std::string body;

    // The first field with this name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    std::string_view path() const;
    std::string_view query() const;
    // Whether the client asked to keep the connection open after the reply.
    bool keep_alive() const;
};

inline constexpr std::string_view MALFORMED_REQUEST_LINE = "malformed request line";
inline constexpr std::string_view MALFORMED_HEADER_FIELD = "malformed header field";
inline constexpr std::string_view UNSUPPORTED_VERSION = "unsupported HTTP version";

// Parses a request head: the request line and the header fields, each line ended by CRLF, without
// the empty line that closes the head. Header values lose their surrounding spaces and tabs.
Result<Request> parse_request_head(std::string_view head);

// The value of the first query parameter with this name, percent-decoded; nothing when absent.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

// The reason phrase the server writes on its status line; "Unknown" for codes without one.
std::string_view reason_phrase(int status);

} // namespace devserver::http

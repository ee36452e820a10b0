#pragma once

#include "api_client/api_client.h"
#include "common/result.h"
#include "common/runtime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// HTTP requests on libcurl, driven by the runtime's executor: each request and each redirect hop
// is one exchange (exchange.h) with its own easy and multi handle, so nothing (no connection,
// cookie or DNS entry) outlives it; redirects are followed by the rules of redirects.h, and what
// a reply has brought is kept by reply_state.h.
//
// Time-outs (the server is outside our control, so a player must never wait forever), figures
// in DEFAULT_LIMITS:
// - connecting: 10 s; beyond it the request was not sent (SEND_FAILED).
// - silence: 30 s without a single byte from the server, counted from the start of each request
//   (and of each redirect hop) and from every byte received since. Waiting for the reply's head
//   it gives SEND_FAILED; inside a body it gives BODY_TIMED_OUT. Any byte restarts the clock, so
//   a slow download that still moves is never cut, however long it takes in total. While the
//   reader of a download has not asked for its next chunk the transfer is paused by us and the
//   clock stands still: a slow disk is not the server's silence.
// - everything read whole: 60 s for a whole request, redirects included: the sign-in and
//   latest-version replies and a refused reply's body, and the head of a download. Past it the
//   texts are those of silence (SEND_FAILED before the head, BODY_TIMED_OUT inside a body read
//   whole, empty text for a refused reply). The silence timer alone lets a server that sends one
//   byte every 20 s hold the page on "Signing in..." for ever, with no control to leave it. A
//   minute is twice the silence allowed, far beyond what a few hundred bytes of a record need,
//   and carries even a 4 MiB refused body over a link of about 0.6 Mbit/s. A download's body
//   has no deadline: a large build on a slow line may rightly take hours while it still moves.
// - bodies read whole (sign-in, latest version, refused replies) stop at 4 MiB: DECODE_FAILED
//   for a record, empty text for a refused reply.
namespace api_client {

// The request could not be sent or no reply head arrived (refused, reset, closed, silent).
inline constexpr std::string_view SEND_FAILED = "error sending request for url ({})";
// More redirects in a row than MAX_REDIRECTS; the address is the one whose reply was the
// redirect too many.
inline constexpr std::string_view REDIRECT_FAILED = "error following redirect for url ({})";
// A header value cannot carry the text (a control character other than tab), or the HTTP
// client could not be created; nothing is sent.
inline constexpr std::string_view BUILDER_ERROR = "builder error";
// The body is not the expected record, or is larger than a record can be.
inline constexpr std::string_view DECODE_FAILED = "error decoding response body";
// The connection broke while the body was read: reset, closed before the declared length or
// the final chunk, or a malformed chunk.
inline constexpr std::string_view BODY_READ_FAILED = "error reading a body from connection";
// The server went silent for IDLE_TIMEOUT in the middle of a body.
inline constexpr std::string_view BODY_TIMED_OUT = "timed out reading a body from connection";

inline constexpr long MAX_REDIRECTS = 10;

struct TransferLimits {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds idle_timeout;
    // The largest body read whole into memory (sign-in, latest version, refused replies).
    std::size_t whole_body_limit;
    // How long a request may take in all, counted from its start, as long as something of it is
    // read whole (the whole of fetch_whole; fetch_streamed up to a successful head).
    std::chrono::milliseconds whole_deadline;
};

inline constexpr TransferLimits DEFAULT_LIMITS{std::chrono::seconds{10}, std::chrono::seconds{30}, 4u << 20,
                                               std::chrono::seconds{60}};

struct HttpRequest {
    std::string url;
    // The body makes it a POST; without one it is a GET.
    std::optional<std::string> body;
    // Extra header lines, "name: value", in the order they are sent.
    std::vector<std::string> headers;
};

// The final reply's head.
struct ReplyHead {
    long status = 0;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    // For a 301, 302, 303, 307 or 308 with a readable Location: the absolute address it leads to.
    std::optional<std::string> location;
};

struct WholeReply {
    ReplyHead head;
    // The whole body, or the text of the failure that stopped reading it.
    Result<std::string> body;
};

// The status rule: 200 to 299 inclusive is success; every other final status, 1xx and 3xx
// included, is a refusal.
bool is_success_status(long status);

// "{}" in `pattern` replaced by `url`.
std::string with_url(std::string_view pattern, std::string_view url);

// Sends `request`, follows redirects (at most MAX_REDIRECTS in a row, each over a new connection)
// and reads the whole final reply. Fails only when no reply head arrived
// (SEND_FAILED, REDIRECT_FAILED, BUILDER_ERROR).
common::Task<Result<WholeReply>> fetch_whole(HttpRequest request, TransferLimits limits = DEFAULT_LIMITS);

// Sends `request` and waits for the final reply's head; the body stays on the connection for
// DownloadReply::next_chunk. A reply outside 200 to 299 is read whole and answered as
// server_error_text.
common::Task<Result<DownloadReply>> fetch_streamed(HttpRequest request, TransferLimits limits = DEFAULT_LIMITS);

// True when `value` can stand in a header: no control character other than tab.
bool is_valid_header_value(std::string_view value);

} // namespace api_client

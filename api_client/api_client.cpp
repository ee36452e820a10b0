/*
 * Talks to the launcher server over HTTP: joins a base address and a fixed path, awaits the
 * transfer, and answers either the wanted data or an error text. Login and the version query share
 * one route, where the fetched reply is judged by its status, a refusal is rendered as text, and
 * an accepted body is read as a JSON record. The download instead hands back an open reply whose
 * body the caller pulls piece by piece. Requests that carry an access token check it before any
 * transfer starts.
 */
#include "api_client/api_client.h"

#include "api_client/charset.h"
#include "api_client/transfer.h"
#include "common/json.h"

#include <algorithm>
#include <utility>

namespace api_client {

namespace {

constexpr std::string_view LOGIN_PATH = "/auth/login";
constexpr std::string_view LATEST_PATH = "/client/latest";
// Ends in an open query value; PLATFORM is appended to give "/client/download?platform=windows".
constexpr std::string_view DOWNLOAD_PATH = "/client/download?platform=";
// The build this launcher runs as; other systems would name theirs here.
constexpr std::string_view PLATFORM = "windows";
constexpr std::string_view UNKNOWN_STATUS = "<unknown status code>";

struct ReasonPhrase {
    long status;
    std::string_view text;
};

// The reason phrase written after a refused reply's status; a code missing here reads as
// UNKNOWN_STATUS. The server's own phrase on the status line is not used.
constexpr ReasonPhrase REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::optional<std::string_view> reason_phrase(long status) {
    auto const found = std::ranges::find(REASON_PHRASES, status, &ReasonPhrase::status);
    if (found == std::ranges::end(REASON_PHRASES))
        return std::nullopt;
    // The view points into the constant table, so it stays valid after the return.
    return found->text;
}

Result<std::string> authorization_header(std::string_view access_token) {
    // A line break in the token would end the header early and let the rest pose as another
    // header, so such a token never reaches the wire.
    std::string value = "Bearer " + std::string{access_token};
    // The refusal is a fixed text, so the token is not repeated in the error.
    if (!is_valid_header_value(value))
        return Error{std::string{BUILDER_ERROR}};
    return "Authorization: " + value;
}

// The error text of a refused reply, or the body of an accepted one.
Result<std::string> accepted_body(Result<WholeReply> reply) {
    // Without a reply there is no status to report, so the transfer's own error text passes
    // through.
    if (!reply)
        return Error{std::move(reply).error()};
    auto const& head = reply->head;
    if (!is_success_status(head.status)) {
        // A refused reply whose body cannot be read still reports its status, with empty text.
        std::string_view body = reply->body ? std::string_view{*reply->body} : std::string_view{};
        return Error{server_error_text(head.status, head.content_type, body)};
    }
    // The body is itself a result: if an accepted reply's body could not be read, that read error
    // is what the caller gets here.
    return std::move(reply->body);
}

} // namespace

common::Task<Result<LoginResponse>> request_login(Server server, std::string username_or_email, std::string password) {
    HttpRequest request;
    // Plain concatenation: the path brings its own leading slash, so a base address ending in one
    // would give two in a row.
    request.url = std::move(server.base_url) + std::string{LOGIN_PATH};
    request.body =
        common::json::ObjectWriter{}.add("password", password).add("usernameOrEmail", username_or_email).finish();
    request.headers = {"Content-Type: application/json"};
    // A failed transfer, a refused status and an unreadable body all arrive as one error, so a
    // single test covers them.
    auto body = accepted_body(co_await fetch_whole(std::move(request)));
    if (!body)
        co_return Error{std::move(body).error()};
    // The values are taken by position in the list of names, 0 for access and 1 for refresh, so
    // reordering the names means changing the indexes below.
    auto fields = common::json::read_string_record(*body, {"access", "refresh"}, common::json::ArrayForm::Accepted);
    if (!fields)
        co_return Error{std::string{DECODE_FAILED}};
    co_return LoginResponse{std::move((*fields)[0]), std::move((*fields)[1])};
}

common::Task<Result<LatestVersionResponse>> request_latest_version(Server server, std::string access_token) {
    // Built first, so a token that cannot go into a header fails the call before a request exists.
    auto authorization = authorization_header(access_token);
    if (!authorization)
        co_return Error{std::move(authorization).error()};
    HttpRequest request;
    request.url = std::move(server.base_url) + std::string{LATEST_PATH};
    request.headers = {std::move(*authorization)};
    auto body = accepted_body(co_await fetch_whole(std::move(request)));
    if (!body)
        co_return Error{std::move(body).error()};
    auto fields = common::json::read_string_record(*body, {"version"}, common::json::ArrayForm::Accepted);
    if (!fields)
        co_return Error{std::string{DECODE_FAILED}};
    co_return LatestVersionResponse{std::move((*fields)[0])};
}

common::Task<Result<DownloadReply>> request_download(Server server, std::string access_token) {
    auto authorization = authorization_header(access_token);
    if (!authorization)
        co_return Error{std::move(authorization).error()};
    HttpRequest request;
    request.url = std::move(server.base_url) + std::string{DOWNLOAD_PATH} + std::string{PLATFORM};
    request.headers = {std::move(*authorization)};
    // accepted_body() needs a reply that was read whole, so it has no place here: the body must
    // stay unread for the caller to stream.
    co_return co_await fetch_streamed(std::move(request));
}

// For example, status 404 with the body "no build" gives "server returned 404 Not Found: no
// build", while 599, which the table lacks, gives "server returned 599 <unknown status code>: "
// followed by the body.
std::string server_error_text(long status, std::optional<std::string_view> content_type, std::string_view body) {
    std::string text = "server returned " + std::to_string(status) + " ";
    text += reason_phrase(status).value_or(UNKNOWN_STATUS);
    text += ": ";
    text += charset::decode(charset::encoding_for_content_type(content_type), body);
    return text;
}

} // namespace api_client

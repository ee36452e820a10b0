#include "api_client/api_client.h"

#include "api_client/charset.h"
#include "api_client/transfer.h"
#include "common/json.h"

#include <utility>

namespace api_client {

namespace {

constexpr std::string_view LOGIN_PATH = "/auth/login";
constexpr std::string_view LATEST_PATH = "/client/latest";
constexpr std::string_view DOWNLOAD_PATH = "/client/download?platform=";
// The build this launcher runs as; other systems would name theirs here.
constexpr std::string_view PLATFORM = "windows";
constexpr std::string_view UNKNOWN_STATUS = "<unknown status code>";

std::optional<std::string_view> reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return std::nullopt;
    }
}

Result<std::string> authorization_header(std::string_view access_token) {
    // A line break in the token would end the header early and let the rest pose as another
    // header, so such a token never reaches the wire.
    std::string value = "Bearer " + std::string{access_token};
    if (!is_valid_header_value(value))
        return Error{std::string{BUILDER_ERROR}};
    return "Authorization: " + value;
}

// The error text of a refused reply, or the body of an accepted one.
Result<std::string> accepted_body(Result<WholeReply> reply) {
    if (!reply)
        return Error{std::move(reply).error()};
    auto const& head = reply->head;
    if (!is_success_status(head.status)) {
        // A refused reply whose body cannot be read still reports its status, with empty text.
        std::string_view body = reply->body ? std::string_view{*reply->body} : std::string_view{};
        return Error{server_error_text(head.status, head.content_type, body)};
    }
    return std::move(reply->body);
}

} // namespace

common::Task<Result<LoginResponse>> request_login(Server server, std::string username_or_email, std::string password) {
    HttpRequest request;
    request.url = std::move(server.base_url) + std::string{LOGIN_PATH};
    request.body =
        common::json::ObjectWriter{}.add("password", password).add("usernameOrEmail", username_or_email).finish();
    request.headers = {"Content-Type: application/json"};
    auto body = accepted_body(co_await fetch_whole(std::move(request)));
    if (!body)
        co_return Error{std::move(body).error()};
    auto fields = common::json::read_string_record(*body, {"access", "refresh"}, common::json::ArrayForm::Accepted);
    if (!fields)
        co_return Error{std::string{DECODE_FAILED}};
    co_return LoginResponse{std::move((*fields)[0]), std::move((*fields)[1])};
}

common::Task<Result<LatestVersionResponse>> request_latest_version(Server server, std::string access_token) {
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
    co_return co_await fetch_streamed(std::move(request));
}

std::string server_error_text(long status, std::optional<std::string_view> content_type, std::string_view body) {
    std::string text = "server returned " + std::to_string(status) + " ";
    text += reason_phrase(status).value_or(UNKNOWN_STATUS);
    text += ": ";
    text += charset::decode(charset::encoding_for_content_type(content_type), body);
    return text;
}

} // namespace api_client

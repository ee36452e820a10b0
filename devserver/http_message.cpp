/*
 * Turns the text of a request head into a Request and answers questions about it.
 * parse_request_head splits the request line and the fields, copies them into strings and reports
 * what it cannot accept with one of the fixed error texts. The Request methods then search those
 * strings at the time of the call, and the views they return point into the Request, so they must
 * not outlive it. The target stays encoded; query_parameter decodes names and values when asked.
 */
#include "devserver/http_message.h"

#include "common/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace devserver::http {
namespace {

namespace ascii = common::ascii;

// isalnum needs a value in the range of unsigned char, so a plain char from 80 up must be cast
// first.
bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    return std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

std::string_view trim_whitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Decoding cannot fail: a '%' without two hex digits after it is kept as it stands, and '+'
// becomes a space, as in form data. "a%2Gb+c" gives "a%2Gb c".
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size holds when two more characters follow, so the lookahead stays inside the
        // text. For "%41" that is 2 < 3, and the digits give 4 * 16 + 1 = 65, the letter A.
        auto const high = i + 2 < text.size() ? ascii::hex_digit_value(text[i + 1]) : std::nullopt;
        auto const low = i + 2 < text.size() ? ascii::hex_digit_value(text[i + 2]) : std::nullopt;
        if (text[i] == '%' && high && low) {
            out.push_back(static_cast<char>(*high * 16 + *low));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct Reason {
    int status;
    std::string_view phrase;
};
// The size is spelled out: an extra entry does not compile until it is raised, and raising it
// alone adds a row with status 0. Order does not matter to the linear search in reason_phrase.
constexpr std::array<Reason, 40> REASONS{{{100, "Continue"},
                                          {200, "OK"},
                                          {201, "Created"},
                                          {202, "Accepted"},
                                          {204, "No Content"},
                                          {206, "Partial Content"},
                                          {300, "Multiple Choices"},
                                          {301, "Moved Permanently"},
                                          {302, "Found"},
                                          {303, "See Other"},
                                          {304, "Not Modified"},
                                          {307, "Temporary Redirect"},
                                          {308, "Permanent Redirect"},
                                          {400, "Bad Request"},
                                          {401, "Unauthorized"},
                                          {402, "Payment Required"},
                                          {403, "Forbidden"},
                                          {404, "Not Found"},
                                          {405, "Method Not Allowed"},
                                          {406, "Not Acceptable"},
                                          {408, "Request Timeout"},
                                          {409, "Conflict"},
                                          {410, "Gone"},
                                          {411, "Length Required"},
                                          {413, "Payload Too Large"},
                                          {414, "URI Too Long"},
                                          {415, "Unsupported Media Type"},
                                          {416, "Range Not Satisfiable"},
                                          {418, "I'm a teapot"},
                                          {422, "Unprocessable Entity"},
                                          {425, "Too Early"},
                                          {429, "Too Many Requests"},
                                          {431, "Request Header Fields Too Large"},
                                          {451, "Unavailable For Legal Reasons"},
                                          {500, "Internal Server Error"},
                                          {501, "Not Implemented"},
                                          {502, "Bad Gateway"},
                                          {503, "Service Unavailable"},
                                          {504, "Gateway Timeout"},
                                          {505, "HTTP Version Not Supported"}}};

} // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (auto const& field : headers)
        if (ascii::equals_ignoring_case(field.name, name))
            return std::string_view{field.value};
    return std::nullopt;
}

// Lets a caller refuse a repeated field, which header() would hide by returning the first.
std::size_t Request::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](Header const& h) { return ascii::equals_ignoring_case(h.name, name); }));
}

std::string_view Request::path() const {
    std::string_view const whole{target};
    // Without a '?' find gives npos, and substr then takes the whole target.
    return whole.substr(0, whole.find('?'));
}

std::string_view Request::query() const {
    std::string_view const whole{target};
    auto const mark = whole.find('?');
    return mark == std::string_view::npos ? std::string_view{} : whole.substr(mark + 1);
}

// HTTP/1.1 connections stay open unless the client says close, while HTTP/1.0 ones close unless it
// says keep-alive.
bool Request::keep_alive() const {
    auto const connection = header("connection");
    if (version == "HTTP/1.0")
        return connection && ascii::equals_ignoring_case(*connection, "keep-alive");
    return !connection || !ascii::equals_ignoring_case(*connection, "close");
}

Result<Request> parse_request_head(std::string_view head) {
    Request request;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto const first_space = line.find(' ');
    auto const second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    // Requires exactly two spaces with text before the first and between the two. "GET / HTTP/1.1"
    // has them at 3 and 5; a doubled space puts them at 3 and 4 and is refused. The npos test
    // stands before the last find because second_space + 1 would wrap to 0.
    if (first_space == 0 || second_space == std::string_view::npos || second_space == first_space + 1 ||
        line.find(' ', second_space + 1) != std::string_view::npos)
        return Error{std::string{MALFORMED_REQUEST_LINE}};
    request.method = std::string{line.substr(0, first_space)};
    request.target = std::string{line.substr(first_space + 1, second_space - first_space - 1)};
    request.version = std::string{line.substr(second_space + 1)};
    // front() relies on the test above having refused an empty target. A target that is a full URL
    // or "*" is turned down here.
    if (!std::all_of(request.method.begin(), request.method.end(), is_token_char) || request.target.front() != '/')
        return Error{std::string{MALFORMED_REQUEST_LINE}};
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")
        return Error{std::string{UNSUPPORTED_VERSION}};

    // Each pass drops the line just handled with its CRLF and takes the next. The last field has
    // no CRLF, so line_end becomes npos and the loop ends after that field is stored.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        line = head.substr(0, line_end);
        // A head that does end in CRLF leaves an empty rest, which is accepted. An empty line with
        // more after it has no colon and is an error.
        if (line.empty() && line_end == std::string_view::npos)
            break;
        auto const colon = line.find(':');
        // A field name must be a bare token: no space before the colon and no folded continuation.
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char))
            return Error{std::string{MALFORMED_HEADER_FIELD}};
        // The first colon splits the field, so a value may hold colons, as in "Host:
        // localhost:8080". It may also be empty.
        request.headers.push_back(
            Header{std::string{line.substr(0, colon)}, std::string{trim_whitespace(line.substr(colon + 1))}});
    }
    return request;
}

// Names are decoded before they are compared. A name without '=' yields an empty string, which
// differs from the nothing of an absent one, and the first '=' splits the pair: "a&b=c=d" gives ""
// for a and "c=d" for b.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        auto const equals = pair.find('=');
        if (percent_decode(pair.substr(0, equals)) == name)
            return equals == std::string_view::npos ? std::string{} : percent_decode(pair.substr(equals + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    for (auto const& reason : REASONS)
        if (reason.status == status)
            return reason.phrase;
    return "Unknown";
}

} // namespace devserver::http

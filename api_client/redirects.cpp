/*
 * Builds the request for the next hop of a redirect chain, with libcurl's URL parser doing the URL
 * work. A status is tested first, then the Location value is resolved against the URL that sent
 * it, and the absolute result goes into a new request derived from the previous one. Nothing here
 * keeps state or does network traffic.
 */
#include "api_client/redirects.h"

#include "common/ascii.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <vector>

namespace api_client {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool is_header(std::string_view line, std::string_view name) {
    auto colon = line.find(':');
    return colon != std::string_view::npos && common::ascii::equals_ignoring_case(line.substr(0, colon), name);
}

void remove_headers(std::vector<std::string>& headers, std::string_view name) {
    std::erase_if(headers, [&](std::string const& line) { return is_header(line, name); });
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Empty when the URL does not parse or lacks a scheme, host or port, so callers must handle a URL
// without an origin.
std::optional<Origin> origin_of(std::string const& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed{curl_url()};
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
            return std::nullopt;
        std::string value{text};
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return Origin{*scheme, *host, *port};
}

// A URL that yields no origin matches nothing, not even itself, so a doubtful case counts as a
// change of origin.
bool same_origin(std::string const& a, std::string const& b) {
    auto first = origin_of(a);
    auto second = origin_of(b);
    return first && second && common::ascii::equals_ignoring_case(first->scheme, second->scheme) &&
           common::ascii::equals_ignoring_case(first->host, second->host) && first->port == second->port;
}

} // namespace

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_location(std::string const& base, std::string const& location) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url{curl_url()};
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string resolved{text};
    curl_free(text);
    return resolved;
}

HttpRequest redirected(HttpRequest const& previous, long status, std::string location) {
    HttpRequest next{std::move(location), previous.body, previous.headers};
    // Without a body the exchange no longer sends a POST. 307 and 308 keep the body, and its
    // content type goes only when the body does.
    if (status == 303 || ((status == 301 || status == 302) && previous.body)) {
        next.body.reset();
        remove_headers(next.headers, "content-type");
    }
    // Credentials meant for one origin must not reach another; a change of scheme or port alone
    // also drops them.
    if (!same_origin(previous.url, next.url))
        remove_headers(next.headers, "authorization");
    return next;
}

} // namespace api_client

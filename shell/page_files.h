#pragma once

#include "common/result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The page's files as they are compiled into the executable: each one Brotli-compressed by the
// build, looked up by its path under the page's origin and decompressed when it is requested.
namespace shell {

struct PageFile {
    std::string_view path; // relative to the origin's root, without a leading "/": "assets/index-4f2a.js"
    std::string_view content_type;
    std::span<unsigned char const> compressed;
    std::size_t size = 0; // the decompressed size
};

// The origin the page files are served under, the same on every web view: a scheme of the
// launcher's own, so that nothing from the network can share the page's origin.
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
inline constexpr std::string_view ENTRY_URI = "app://localhost/index.html";

inline constexpr std::string_view ENTRY_DOCUMENT = "index.html";
inline constexpr std::string_view PAGE_FILE_CORRUPT = "embedded page file does not decompress";
inline constexpr std::string_view PAGE_FILE_NOT_FOUND = "no such page file";

// True for a URI whose origin is the app's own (scheme "app", host "localhost", no port).
bool is_app_origin_uri(std::string_view uri);

// The table the build generates from the page's build output. It always holds the entry document.
std::span<PageFile const> embedded_page_files();

// Percent-decodes a request path; sequences that are not valid UTF-8 afterwards become U+FFFD,
// and a "%" without two hexadecimal digits after it stays as it is.
std::string percent_decode_path(std::string_view path);

// Answers the file that serves a request path: one trailing "/" trimmed, percent-decoded, the
// leading "/" dropped (the empty path is the entry document); then the path itself, the path
// with ".html", the path with "/index.html", and finally the entry document. Null only when the
// table lacks the entry document.
PageFile const* resolve_page_request(std::span<PageFile const> files, std::string_view request_path);

// The file's original bytes.
Result<std::string> decompress_page_file(PageFile const& file);

struct PageResponse {
    std::string body;
    std::string_view content_type; // of the file served, with no parameters
};

// A request that no page file answers: the text, and the HTTP status both web views answer with,
// so that they tell the two kinds apart without reading the text.
struct PageFailure {
    std::string text;
    int status = 0;
};
inline constexpr int PAGE_NOT_FOUND_STATUS = 404;
inline constexpr int PAGE_CORRUPT_STATUS = 500;

// Answers a web view's request for `uri` as both web views serve it: the path of the URI (without
// query and fragment) resolved as resolve_page_request does, then decompressed. Fails with
// PAGE_FILE_NOT_FOUND (PAGE_NOT_FOUND_STATUS) for a URI outside the app's origin (or a table
// without the entry document), and with PAGE_FILE_CORRUPT (PAGE_CORRUPT_STATUS) for a file that
// does not decompress.
Result<PageResponse, PageFailure> serve_page_request(std::span<PageFile const> files, std::string_view uri);

} // namespace shell

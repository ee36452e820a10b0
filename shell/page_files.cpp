/*
 * Turns a URI of the app's origin into the decompressed bytes of an embedded file.
 * `serve_page_request` drives the rest: it checks the origin, cuts off query and fragment, has the
 * path decoded and matched against the table, then decompresses the match anew on each request. No
 * state is kept between calls.
 */
#include "shell/page_files.h"

#include "common/ascii.h"
#include "common/utf8.h"

#include <brotli/decode.h>

#include <cstdint>
#include <optional>

namespace shell {

bool is_app_origin_uri(std::string_view uri) {
    // `substr` clamps, so a URI shorter than the origin compares unequal instead of throwing.
    if (uri.substr(0, APP_ORIGIN.size()) != APP_ORIGIN)
        return false;
    // "app://localhost.evil/" and "app://localhost:8080/" are other origins.
    return uri.size() == APP_ORIGIN.size() || uri[APP_ORIGIN.size()] == '/' || uri[APP_ORIGIN.size()] == '?' ||
           uri[APP_ORIGIN.size()] == '#';
}

std::string percent_decode_path(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both digits must lie inside the path: "%41" becomes "A", while a trailing "%4" is copied
        // unchanged.
        if (path[i] == '%' && i + 2 < path.size()) {
            auto const high = common::ascii::hex_digit_value(path[i + 1]);
            auto const low = common::ascii::hex_digit_value(path[i + 2]);
            if (high && low) {
                bytes.push_back(static_cast<char>(*high << 4 | *low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    return common::utf8::decode(bytes);
}

PageFile const* resolve_page_request(std::span<PageFile const> files, std::string_view request_path) {
    // Trimmed before decoding, so "/" ends up empty, and an encoded "%2F" at the end stays.
    if (!request_path.empty() && request_path.back() == '/')
        request_path.remove_suffix(1);
    std::string path = percent_decode_path(request_path);
    if (path.empty())
        path = ENTRY_DOCUMENT;
    else if (path.front() == '/')
        path.erase(0, 1);

    auto const find = [&](std::string_view wanted) -> PageFile const* {
        for (auto const& file : files)
            if (file.path == wanted)
                return &file;
        return nullptr;
    };
    for (auto const& candidate : {path, path + ".html", path + "/index.html"})
        if (auto const* file = find(candidate))
            return file;
    // An unknown path such as "/missing.js" therefore gets the entry document, not a 404.
    return find(ENTRY_DOCUMENT);
}

Result<std::string> decompress_page_file(PageFile const& file) {
    std::string bytes(file.size, '\0');
    // Holds the buffer's capacity going in and the bytes written coming out; output shorter than
    // `file.size` also counts as corrupt.
    std::size_t decoded_size = bytes.size();
    auto* const output = reinterpret_cast<std::uint8_t*>(bytes.data());
    if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded_size, output) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded_size != file.size)
        return Error{std::string{PAGE_FILE_CORRUPT}};
    return bytes;
}

Result<PageResponse, PageFailure> serve_page_request(std::span<PageFile const> files, std::string_view uri) {
    PageFailure const not_found{std::string{PAGE_FILE_NOT_FOUND}, PAGE_NOT_FOUND_STATUS};
    if (!is_app_origin_uri(uri))
        return not_found;
    std::string_view path = uri.substr(APP_ORIGIN.size());
    // Without "?" or "#" the search gives `npos`, and `substr` keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
    PageFile const* file = resolve_page_request(files, path);
    if (!file)
        return not_found;
    auto body = decompress_page_file(*file);
    if (!body)
        return PageFailure{std::move(body).error(), PAGE_CORRUPT_STATUS};
    // `content_type` still views the table's text, which must outlive the response.
    return PageResponse{std::move(*body), file->content_type};
}

} // namespace shell

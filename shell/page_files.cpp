#include "shell/page_files.h"

#include <brotli/decode.h>

#include <cstdint>
#include <optional>

namespace shell {

namespace {

std::optional<unsigned char> hex_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 'A' + 10);
    return std::nullopt;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or the length of the
// maximal prefix of one that has to be replaced (at least 1) with `valid` set to false. One
// replacement character per maximal ill-formed subpart is what browsers and URL parsers do.
std::size_t utf8_sequence_length(std::string_view bytes, bool& valid) {
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char const lead = byte(0);
    valid = false;
    if (lead < 0x80) {
        valid = true;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i < length; ++i) {
        if (i >= bytes.size())
            return i;
        unsigned char const c = byte(i);
        unsigned char const lower = i == 1 ? low : 0x80;
        unsigned char const upper = i == 1 ? high : 0xBF;
        if (c < lower || c > upper)
            return i;
    }
    valid = true;
    return length;
}

} // namespace

bool is_app_origin_uri(std::string_view uri) {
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
        if (path[i] == '%' && i + 2 < path.size()) {
            auto const high = hex_value(path[i + 1]);
            auto const low = hex_value(path[i + 2]);
            if (high && low) {
                bytes.push_back(static_cast<char>(*high << 4 | *low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(path[i]);
    }
    std::string text;
    text.reserve(bytes.size());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        bool valid = false;
        std::size_t const length = utf8_sequence_length(rest, valid);
        if (valid)
            text.append(rest.substr(0, length));
        else
            text.append(REPLACEMENT_CHARACTER);
        rest.remove_prefix(length);
    }
    return text;
}

PageFile const* resolve_page_request(std::span<PageFile const> files, std::string_view request_path) {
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
    return find(ENTRY_DOCUMENT);
}

Result<std::string> decompress_page_file(PageFile const& file) {
    std::string bytes(file.size, '\0');
    std::size_t decoded_size = bytes.size();
    auto* const output = reinterpret_cast<std::uint8_t*>(bytes.data());
    if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded_size, output) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded_size != file.size)
        return Error{std::string{PAGE_FILE_CORRUPT}};
    return bytes;
}

Result<PageResponse> serve_page_request(std::span<PageFile const> files, std::string_view uri) {
    if (!is_app_origin_uri(uri))
        return Error{std::string{PAGE_FILE_NOT_FOUND}};
    std::string_view path = uri.substr(APP_ORIGIN.size());
    path = path.substr(0, path.find_first_of("?#"));
    PageFile const* file = resolve_page_request(files, path);
    if (!file)
        return Error{std::string{PAGE_FILE_NOT_FOUND}};
    auto body = decompress_page_file(*file);
    if (!body)
        return Error{std::move(body).error()};
    return PageResponse{std::move(*body), file->content_type};
}

} // namespace shell

#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reading a refused reply's body as text: the labels and decoders of the WHATWG Encoding Standard.
namespace api_client::charset {

// The canonical name of the encoding a label names ("latin1" -> "windows-1252"), after removing
// leading and trailing ASCII whitespace and ignoring ASCII case; nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The value of the `charset` parameter of a `content-type` header value, or nothing when the
// value is not plain visible ASCII, is not a media type, or has no such parameter.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The encoding a reply body is read in when no byte-order mark overrides it: the charset of
// `content_type` when it names a known encoding, otherwise UTF-8.
std::string_view encoding_for_content_type(std::optional<std::string_view> content_type);

// `body` as UTF-8 text: a UTF-8, UTF-16LE or UTF-16BE byte-order mark overrides `encoding` and is
// dropped; then the encoding's decoder reads it, and each error it reports becomes one U+FFFD.
// Never fails: a name that is no encoding of the standard reads as UTF-8.
std::string decode(std::string_view encoding, std::string_view body);

} // namespace api_client::charset

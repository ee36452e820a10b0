#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decoders of the WHATWG Encoding Standard, each run over a whole byte string with the error
// mode "replacement". Their tables are built from the standard's own indexes.
namespace api_client::charset {

// `bytes` read by the decoder of the encoding named `encoding` (a canonical name such as
// "Shift_JIS", as encoding_for_label() answers it), as UTF-8 text in which every error of the
// decoder is one U+FFFD. A byte-order mark is not looked at here. Nothing when the standard has
// no encoding of that name.
std::optional<std::string> run_decoder(std::string_view encoding, std::string_view bytes);

} // namespace api_client::charset

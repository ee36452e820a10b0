/*
 * Works out which encoding a reply body is written in and turns the body into UTF-8. The
 * content-type value is parsed strictly as a media type, its charset parameter is looked up in a
 * sorted label table, and a miss on the way falls back to UTF-8. Decoding then lets a byte-order
 * mark in the body overrule that choice before the matching decoder runs.
 */
#include "api_client/charset.h"

#include "api_client/decoders.h"
#include "common/ascii.h"
#include "common/utf8.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace api_client::charset {

namespace {

struct LabelRow {
    std::string_view label;
    std::string_view encoding;
};

// Sorted by label; generated at build time from the WHATWG table in whatwg/encodings.json.
constexpr LabelRow LABELS[] = {
#include "encoding_labels.inc"
};

constexpr std::string_view UTF8 = "UTF-8";
constexpr std::string_view UTF16LE = "UTF-16LE";
constexpr std::string_view UTF16BE = "UTF-16BE";

bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The characters HTTP allows in a token. Separators such as '/', ';' and '=' are left out, which
// is what makes token() stop at them.
bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

// A cursor over a header value for the media-type grammar:
//   type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) OWS
class MediaTypeParser {
public:
    explicit MediaTypeParser(std::string_view text) : m_text(text) {}

    // The outer optional is empty when the text breaks the grammar, the inner one when a
    // well-formed media type has no charset. Parsing runs on to the end after a charset is found,
    // so a malformed later parameter still voids the whole value.
    std::optional<std::optional<std::string>> charset() {
        skip_spaces();
        if (!token() || !literal('/') || !token())
            return std::nullopt;
        std::optional<std::string> found;
        for (;;) {
            skip_spaces();
            if (at_end())
                return found;
            if (!literal(';'))
                return std::nullopt;
            skip_spaces();
            // Empty parameters are let through, so "text/plain;; charset=utf-8" and a trailing
            // semicolon both parse.
            if (at_end() || peek() == ';')
                continue;
            auto name = token();
            // No space may stand before the equals sign: "charset =utf-8" fails here.
            if (!name || !literal('='))
                return std::nullopt;
            std::optional<std::string> value;
            // A quoted value may hold spaces or be empty; an unquoted one needs at least one token
            // character.
            if (!at_end() && peek() == '"')
                value = quoted_string();
            else if (auto plain = token())
                value = std::string{*plain};
            if (!value)
                return std::nullopt;
            // The first charset parameter decides, as a header map's first value would.
            if (!found && common::ascii::equals_ignoring_case(*name, "charset"))
                found = std::move(value);
        }
    }

private:
    bool at_end() const { return m_position >= m_text.size(); }
    // Callers test at_end() first, since the subscript is unchecked.
    char peek() const { return m_text[m_position]; }
    void skip_spaces() {
        while (!at_end() && (peek() == ' ' || peek() == '\t'))
            ++m_position;
    }
    bool literal(char c) {
        if (at_end() || peek() != c)
            return false;
        ++m_position;
        return true;
    }
    std::optional<std::string_view> token() {
        auto start = m_position;
        while (!at_end() && is_token_char(peek()))
            ++m_position;
        if (m_position == start)
            return std::nullopt;
        return m_text.substr(start, m_position - start);
    }
    std::optional<std::string> quoted_string() {
        ++m_position; // opening quotation mark
        std::string value;
        while (!at_end()) {
            char c = m_text[m_position++];
            if (c == '"')
                return value;
            // A backslash makes the next character literal, so an escaped quotation mark joins the
            // value instead of ending it.
            if (c == '\\') {
                if (at_end())
                    return std::nullopt;
                c = m_text[m_position++];
            }
            value.push_back(c);
        }
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_position = 0;
};

} // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back()))
        label.remove_suffix(1);
    // The table is searched by exact bytes, so the key is lowercased first: " Latin1 " is looked
    // up as "latin1".
    std::string lowered{label};
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), common::ascii::to_lower);
    auto row = std::lower_bound(std::begin(LABELS), std::end(LABELS), lowered,
                                [](LabelRow const& r, std::string const& key) { return r.label < key; });
    // lower_bound gives the first label not below the key, which may be another label or the end,
    // so equality still has to be tested.
    if (row == std::end(LABELS) || row->label != lowered)
        return std::nullopt;
    return row->encoding;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
    // Header values that are not visible ASCII (tab allowed) are not read at all.
    for (char c : content_type) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return std::nullopt;
    }
    auto parsed = MediaTypeParser{content_type}.charset();
    if (!parsed)
        return std::nullopt;
    // Drops the outer layer, so callers see a malformed value and a missing charset alike as
    // nullopt.
    return *parsed;
}

std::string_view encoding_for_content_type(std::optional<std::string_view> content_type) {
    if (!content_type)
        return UTF8;
    auto charset = charset_parameter(*content_type);
    if (!charset)
        return UTF8;
    return encoding_for_label(*charset).value_or(UTF8);
}

std::string decode(std::string_view encoding, std::string_view body) {
    // substr clamps to the body's length, so a body shorter than a mark simply does not match. The
    // three marks begin with different bytes, so the order of the tests does not matter.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding = UTF8;
        body.remove_prefix(3);
    } else if (body.substr(0, 2) == "\xFF\xFE") {
        encoding = UTF16LE;
        body.remove_prefix(2);
    } else if (body.substr(0, 2) == "\xFE\xFF") {
        encoding = UTF16BE;
        body.remove_prefix(2);
    }

    // A name that is not one of the standard's encodings cannot come from encoding_for_label();
    // read as the default, UTF-8.
    if (auto text = run_decoder(encoding, body))
        return std::move(*text);
    return common::utf8::decode(body);
}

} // namespace api_client::charset

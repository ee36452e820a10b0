#include "api_client/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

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
// Encodings the converter library has no converter for; the standard defines them directly.
constexpr std::string_view REPLACEMENT = "replacement";
constexpr std::string_view X_USER_DEFINED = "x-user-defined";
constexpr std::string_view WINDOWS_1252 = "windows-1252";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The ICU converter that decodes each WHATWG encoding. Where the standard's encoding is a
// vendor's superset of the registered one (Shift_JIS, EUC-KR, GBK, Big5) the vendor's table is
// named, because servers that send these labels produce the vendor's bytes.
constexpr std::pair<std::string_view, char const*> ICU_CONVERTERS[] = {
    {"UTF-8", "UTF-8"},
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    // The logical-order variant differs from ISO-8859-8 only in display direction, not in bytes.
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "windows-936"},
    {"gb18030", "gb18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
};

bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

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
            if (at_end() || peek() == ';')
                continue;
            auto name = token();
            if (!name || !literal('='))
                return std::nullopt;
            std::optional<std::string> value;
            if (!at_end() && peek() == '"')
                value = quoted_string();
            else if (auto plain = token())
                value = std::string{*plain};
            if (!value)
                return std::nullopt;
            // The first charset parameter decides, as a header map's first value would.
            if (!found && iequals_ascii(*name, "charset"))
                found = std::move(value);
        }
    }

private:
    bool at_end() const { return m_position >= m_text.size(); }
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

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// x-user-defined: ASCII below 0x80, the private-use block U+F780 to U+F7FF above it.
std::string decode_x_user_defined(std::string_view body) {
    std::string out;
    out.reserve(body.size() * 3);
    for (char c : body) {
        auto byte = static_cast<unsigned char>(c);
        append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{0xF780} + (byte - 0x80u));
    }
    return out;
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

struct SubstitutionRules {
    // windows-1252 in the WHATWG index maps the five bytes Windows leaves undefined
    // (81, 8D, 8F, 90, 9D) to the C1 controls of the same value; ICU's table leaves them unassigned.
    bool undefined_windows_bytes_are_c1 = false;
};

// ICU's own substitution writes U+001A for some single-byte tables; the rule here is U+FFFD for
// every malformed or unmapped sequence.
void substitute_replacement_character(void const* context, UConverterToUnicodeArgs* args, char const* bytes,
                                      int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR)
        return;
    auto const* rules = static_cast<SubstitutionRules const*>(context);
    UChar replacement = 0xFFFD;
    if (rules->undefined_windows_bytes_are_c1 && reason == UCNV_UNASSIGNED && length == 1) {
        auto byte = static_cast<unsigned char>(bytes[0]);
        if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D)
            replacement = byte;
    }
    *error = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

std::optional<std::string> decode_with_icu(char const* converter_name, std::string_view encoding,
                                           std::string_view body) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter{ucnv_open(converter_name, &status)};
    if (U_FAILURE(status) || !converter)
        return std::nullopt;
    SubstitutionRules rules;
    rules.undefined_windows_bytes_are_c1 = encoding == WINDOWS_1252;
    ucnv_setToUCallBack(converter.get(), substitute_replacement_character, &rules, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;

    std::vector<UChar> units(body.size() * 2 + 2);
    for (;;) {
        status = U_ZERO_ERROR;
        int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), body.data(),
                                       static_cast<int32_t>(body.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            units.resize(static_cast<std::size_t>(length) + 1);
            ucnv_resetToUnicode(converter.get());
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        units.resize(static_cast<std::size_t>(length));
        break;
    }

    std::string out;
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &out_length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                       &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(out_length));
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), out_length, &out_length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return out;
}

char const* icu_converter_for(std::string_view encoding) {
    for (auto const& [name, converter] : ICU_CONVERTERS)
        if (name == encoding)
            return converter;
    return nullptr;
}

constexpr std::size_t LARGEST_CONVERTIBLE_BODY = 0x3FFFFFFF;

} // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back()))
        label.remove_suffix(1);
    std::string lowered{label};
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    auto row = std::lower_bound(std::begin(LABELS), std::end(LABELS), lowered,
                                [](LabelRow const& r, std::string const& key) { return r.label < key; });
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

    // The replacement encoding exists so that labels of unsafe encodings (ISO-2022-KR, HZ, ...)
    // cannot be used to smuggle text: a whole non-empty body reads as one U+FFFD.
    if (encoding == REPLACEMENT)
        return body.empty() ? std::string{} : std::string{REPLACEMENT_CHARACTER};
    if (encoding == X_USER_DEFINED)
        return decode_x_user_defined(body);
    if (body.empty())
        return {};

    // ICU counts in 32-bit lengths; a body beyond that cannot be read, and an unreadable body
    // reads as empty text.
    if (body.size() > LARGEST_CONVERTIBLE_BODY)
        return {};
    char const* converter = icu_converter_for(encoding);
    if (converter == nullptr)
        converter = "UTF-8";
    auto text = decode_with_icu(converter, encoding, body);
    if (!text && converter != std::string_view{"UTF-8"})
        text = decode_with_icu("UTF-8", UTF8, body);
    return text.value_or(std::string{});
}

} // namespace api_client::charset

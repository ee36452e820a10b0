/*
 * Checks how Content-Type values and encoding labels are turned into encoding names, and how
 * bodies in those encodings become UTF-8. The first test takes its expected names from the JSON
 * table at WHATWG_ENCODINGS_JSON; the others carry their expectations in local case arrays or
 * direct calls. No state passes between the tests, so they can run in any order.
 */
#include "api_client/charset.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

using namespace std::string_literals;
using api_client::charset::charset_parameter;
using api_client::charset::decode;
using api_client::charset::encoding_for_content_type;
using api_client::charset::encoding_for_label;

TEST(EncodingLabel, EveryLabelOfTheStandardNamesItsEncoding) {
    std::ifstream file{WHATWG_ENCODINGS_JSON};
    // Fatal, because parse() throws on a stream that could not be opened and would hide the path
    // printed here.
    ASSERT_TRUE(file) << WHATWG_ENCODINGS_JSON;
    auto table = nlohmann::json::parse(file);
    std::size_t labels = 0;
    for (auto const& group : table) {
        for (auto const& encoding : group["encodings"]) {
            auto name = encoding["name"].get<std::string>();
            for (auto const& label : encoding["labels"]) {
                SCOPED_TRACE(label.get<std::string>());
                EXPECT_EQ(encoding_for_label(label.get<std::string>()), std::optional<std::string_view>{name});
                ++labels;
            }
        }
    }
    // Guards the loops above, which would pass without checking anything if the table were empty.
    EXPECT_EQ(labels, 228u);
}

TEST(EncodingLabel, TrimsAsciiWhitespaceAndIgnoresAsciiCaseOnly) {
    struct Case {
        std::string label;
        std::optional<std::string_view> encoding;
    };
    // Space, tab, line feed, form feed and carriage return are stripped at the ends, but vertical
    // tab and the no-break space C2 A0 are not. A space inside a label makes it unknown.
    Case const cases[] = {
        {"latin1", "windows-1252"},
        {"  LaTiN1\t\n\f\r", "windows-1252"},
        {"UTF-16", "UTF-16LE"},
        {"Shift_JIS", "Shift_JIS"},
        {"x-sjis", "Shift_JIS"},
        {"ISO-2022-KR", "replacement"},
        {"x-user-defined", "x-user-defined"},
        {"utf 8", std::nullopt},
        {"utf-8\v", std::nullopt},
        {"\xC2\xA0utf-8", std::nullopt},
        // U+212A KELVIN SIGN folds to k only under Unicode rules, not ASCII ones.
        {"\xE2\x84\xAAoi8-r", std::nullopt},
        {"klingon", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(encoding_for_label(c.label), c.encoding);
    }
}

TEST(ContentTypeCharset, ReadsOnlyWellFormedVisibleAsciiMediaTypes) {
    struct Case {
        std::string value;
        std::optional<std::string> charset;
    };
    // The first of two charset parameters wins. Quotes and their backslashes are removed. A
    // control byte or a byte above 7F rejects the whole value: the last row has a usable
    // windows-1252 charset, yet gives nothing because of the bytes C3 A9 in a later parameter.
    Case const cases[] = {
        {"text/plain; charset=utf-8", "utf-8"},
        {"text/plain;charset=\"windows-1252\"", "windows-1252"},
        {"text/plain ; CHARSET=koi8-r ; format=flowed", "koi8-r"},
        {"text/plain; format=flowed; charset=\"a\\\"b\"", "a\"b"},
        {"text/plain; charset=first; charset=second", "first"},
        {"text/plain", std::nullopt},
        {"text/plain;", std::nullopt},
        {"text", std::nullopt},
        {"/plain; charset=utf-8", std::nullopt},
        {"text/plain; charset", std::nullopt},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; charset=\"unterminated", std::nullopt},
        {"text/plain charset=utf-8", std::nullopt},
        {"text/plain; charset=utf-8\x01", std::nullopt},
        {"text/plain; charset=windows-1252; name=caf\xC3\xA9", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(charset_parameter(c.value), c.charset);
    }
}

TEST(ContentTypeCharset, FallsBackToUtf8) {
    EXPECT_EQ(encoding_for_content_type(std::nullopt), "UTF-8");
    EXPECT_EQ(encoding_for_content_type("text/html"), "UTF-8");
    EXPECT_EQ(encoding_for_content_type("text/html; charset=nonsense"), "UTF-8");
    EXPECT_EQ(encoding_for_content_type("text/html; charset=\xC3\xA9"), "UTF-8");
    // The quotes keep the spaces as part of the value, so this holds only if the label is trimmed
    // as well as unquoted.
    EXPECT_EQ(encoding_for_content_type("text/html; charset=\" cp1252 \""), "windows-1252");
}

TEST(DecodeBody, DecodesEachEncodingAndReplacesWhatIsMalformed) {
    struct Case {
        std::string_view name;
        std::string_view encoding;
        std::string body;
        std::string text;
    };
    // Bodies with a zero byte carry the s suffix, since a std::string built from a plain literal
    // would stop there. Literals are split where a following letter a would be read as one more
    // hex digit of the escape. E2 82 cut off by the end is one error, but A0 cannot follow ED, so
    // ED A0 80 is three. A byte-order mark beats the encoding asked for, even replacement.
    Case const cases[] = {
        {"UTF-8", "UTF-8", "h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"UTF-8 truncated sequence", "UTF-8", "a\xE2\x82", "a\xEF\xBF\xBD"},
        {"UTF-8 surrogate", "UTF-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"UTF-8 overlong", "UTF-8", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"UTF-8 byte-order mark dropped", "windows-1252", "\xEF\xBB\xBFok", "ok"},
        {"UTF-16LE mark overrides", "UTF-8", "\xFF\xFEh\0i\0"s, "hi"},
        {"UTF-16BE mark overrides", "UTF-8", "\xFE\xFF\0h\0i"s, "hi"},
        {"UTF-16LE odd trailing byte", "UTF-16LE", "a\0b"s, "a\xEF\xBF\xBD"},
        {"UTF-16LE lone surrogate", "UTF-16LE",
         "\x00\xD8"
         "a\0"s,
         "\xEF\xBF\xBD"
         "a"},
        {"UTF-16LE pair", "UTF-16LE", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
        {"windows-1252 euro and e acute", "windows-1252", "\x80\xE9", "\xE2\x82\xAC\xC3\xA9"},
        {"windows-1252 bytes Windows leaves undefined", "windows-1252", "\x81\x8D\x8F\x90\x9D",
         "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"ISO-8859-2", "ISO-8859-2", "\xB1", "\xC4\x85"},
        {"KOI8-R", "KOI8-R", "\xC1", "\xD0\xB0"},
        {"IBM866", "IBM866", "\x80", "\xD0\x90"},
        {"windows-1251", "windows-1251", "\xC0", "\xD0\x90"},
        {"macintosh", "macintosh", "\x80", "\xC3\x84"},
        {"x-mac-cyrillic", "x-mac-cyrillic", "\x80", "\xD0\x90"},
        {"Shift_JIS", "Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
        {"EUC-JP", "EUC-JP", "\xA4\xA2", "\xE3\x81\x82"},
        {"ISO-2022-JP", "ISO-2022-JP", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
        {"EUC-KR", "EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
        {"GBK", "GBK", "\xC4\xE3", "\xE4\xBD\xA0"},
        {"gb18030", "gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
        {"Big5", "Big5", "\xA4\x40", "\xE4\xB8\x80"},
        {"ISO-8859-8-I", "ISO-8859-8-I", "\xE0", "\xD7\x90"},
        {"x-user-defined", "x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        {"replacement", "replacement", "anything", "\xEF\xBF\xBD"},
        {"replacement of nothing", "replacement", "", ""},
        {"replacement overridden by a mark", "replacement", "\xEF\xBB\xBFok", "ok"},
        {"empty", "UTF-16BE", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.encoding, c.body), c.text);
    }
}

} // namespace

/*
 * Checks the JSON reader, validator and writer against a directory of conformance files and
 * against tables of hand-written cases. The conformance tests load files by name prefix and ask
 * both the validator and the record reader, whose errors are sorted into "not JSON" and "JSON, but
 * not the wanted record". The record tables then pin the values or the error for a given text, and
 * a shorter table puts decoded nlohmann values under the same rules. The writer tests compare
 * exact output, and the escaping test also sends it back through the reader. The tests keep no
 * shared state, but the conformance ones need the directory named by JSON_TEST_PARSING_DIR.
 */
#include "common/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::json::ArrayForm;
using common::json::read_string_record;

// Binary mode keeps line endings and odd bytes as they are on disk, which matters for files that
// are broken on purpose. A file that cannot be opened yields an empty string and no error, so
// callers that name a file directly must check what they got.
std::string read_bytes(fs::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// The conformance cases by name; the prefix says what the case expects (y_ valid, n_ invalid,
// i_ left to the implementation).
std::map<std::string, std::string> corpus(std::string_view prefix) {
    // A directory is listed in no fixed order; the map sorts the cases by name, so failures show
    // up in the same order on each run. A missing directory throws from the iterator, while a
    // directory without matching files gives an empty map.
    std::map<std::string, std::string> cases;
    for (auto const& entry : fs::directory_iterator{JSON_TEST_PARSING_DIR}) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            cases.emplace(std::move(name), read_bytes(entry.path()));
    }
    return cases;
}

// True for the answers the reader gives to a text that is not JSON at all.
bool is_text_error(std::string const& error) {
    // The syntax error is matched by its beginning, so further detail may follow it, while the
    // other two messages must match whole. A refusal such as "missing field `refresh`" is none of
    // the three: that text was sound JSON with the wrong content.
    return error.starts_with(common::json::SYNTAX_ERROR) || error == common::json::UNEXPECTED_BYTE_ORDER_MARK ||
           error == common::json::INVALID_UTF8;
}

TEST(JsonConformance, AcceptsEveryValidCase) {
    auto const cases = corpus("y_");
    // Without this check an empty directory would let the loop below run zero times and the test
    // pass.
    ASSERT_FALSE(cases.empty()) << "no conformance cases under " << JSON_TEST_PARSING_DIR;
    for (auto const& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(common::json::is_valid_json_text(text));
        // Most valid cases are not records; the reader may refuse them, but never as broken JSON.
        for (auto form : {ArrayForm::Accepted, ArrayForm::Rejected}) {
            // Success and refusal are both fine here. For instance, a text of just null is valid
            // JSON and gets "expected an object or an array", which is not a text error; a syntax
            // error for a valid case would fail the test.
            auto record = read_string_record(text, {"access", "refresh"}, form);
            if (!record) {
                EXPECT_FALSE(is_text_error(record.error())) << record.error();
            }
        }
    }
}

TEST(JsonConformance, RejectsEveryInvalidCaseAsBrokenJson) {
    auto const cases = corpus("n_");
    ASSERT_FALSE(cases.empty()) << "no conformance cases under " << JSON_TEST_PARSING_DIR;
    for (auto const& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(common::json::is_valid_json_text(text));
        // A record fault early in the text must not hide that the text is not JSON.
        for (auto form : {ArrayForm::Accepted, ArrayForm::Rejected}) {
            // Both array settings are tried because refusing an array at its first bracket would
            // be a tempting early exit. The reader has to go on to the end of the text and report
            // the broken JSON instead of the record fault.
            auto record = read_string_record(text, {"access", "refresh"}, form);
            ASSERT_FALSE(record);
            EXPECT_TRUE(is_text_error(record.error())) << record.error();
        }
    }
}

// The cases JSON leaves to each reader, decided for the launcher's records.
TEST(JsonConformance, DecidesImplementationDefinedCasesAsPinned) {
    struct Case {
        std::string_view name;
        bool accepted;
    };
    // The flag says whether the text counts as valid JSON, not whether it makes a record; the loop
    // below expects a refused record for either value.
    Case const cases[] = {
        // Numbers only ever appear in members the records ignore. A number past the range of a
        // double is refused (RFC 8259 section 9 lets a reader limit the range); one that merely
        // loses precision, or underflows to zero, is accepted.
        {"i_number_double_huge_neg_exp.json", true},
        {"i_number_huge_exp.json", false},
        {"i_number_neg_int_huge_exp.json", false},
        {"i_number_pos_double_huge_exp.json", false},
        {"i_number_real_neg_overflow.json", false},
        {"i_number_real_pos_overflow.json", false},
        {"i_number_real_underflow.json", true},
        {"i_number_too_big_neg_int.json", true},
        {"i_number_too_big_pos_int.json", true},
        {"i_number_very_big_negative_int.json", true},
        // An escaped lone or misordered surrogate names no character, and a record's text must be
        // valid UTF-8 once decoded: refused.
        {"i_object_key_lone_2nd_surrogate.json", false},
        {"i_string_1st_surrogate_but_2nd_missing.json", false},
        {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
        {"i_string_incomplete_surrogate_and_escape_valid.json", false},
        {"i_string_incomplete_surrogate_pair.json", false},
        {"i_string_incomplete_surrogates_escape_valid.json", false},
        {"i_string_invalid_lonely_surrogate.json", false},
        {"i_string_invalid_surrogate.json", false},
        {"i_string_inverted_surrogates_U+1D11E.json", false},
        {"i_string_lone_second_surrogate.json", false},
        // Records are UTF-8 only: malformed UTF-8, Latin-1 and UTF-16 texts are refused.
        {"i_string_UTF-16LE_with_BOM.json", false},
        {"i_string_UTF-8_invalid_sequence.json", false},
        {"i_string_UTF8_surrogate_U+D800.json", false},
        {"i_string_invalid_utf-8.json", false},
        {"i_string_iso_latin_1.json", false},
        {"i_string_lone_utf8_continuation_byte.json", false},
        {"i_string_not_in_unicode_range.json", false},
        {"i_string_overlong_sequence_2_bytes.json", false},
        {"i_string_overlong_sequence_6_bytes.json", false},
        {"i_string_overlong_sequence_6_bytes_null.json", false},
        {"i_string_truncated-utf-8.json", false},
        {"i_string_utf16BE_no_BOM.json", false},
        {"i_string_utf16LE_no_BOM.json", false},
        // The reader has no depth limit: nesting costs heap, not stack.
        {"i_structure_500_nested_arrays.json", true},
        // A record file must not start with a byte-order mark.
        {"i_structure_UTF-8_BOM_empty_object.json", false},
    };
    auto const files = corpus("i_");
    // Holds views of the names in the table, whose literals outlive the set. It is compared with
    // the files at the end to find cases nobody has decided on.
    std::set<std::string_view> decided;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        decided.insert(c.name);
        auto const file = files.find(std::string{c.name});
        // Catches a table name with no file behind it, and must stop the test there because the
        // next lines read through the iterator.
        ASSERT_NE(file, files.end());
        EXPECT_EQ(common::json::is_valid_json_text(file->second), c.accepted);
        auto record = read_string_record(file->second, {"access", "refresh"}, ArrayForm::Accepted);
        ASSERT_FALSE(record); // none of them is a record of two strings
        // The kind of error has to agree with the validator. The 500 nested arrays are accepted as
        // JSON, so the reader must fail them for their content; the byte-order mark case is not
        // accepted, so its error must be one of the text errors.
        EXPECT_EQ(is_text_error(record.error()), !c.accepted) << record.error();
    }
    // The reverse of the lookup above: a file added to the directory fails here until the table
    // gets a decision for it.
    for (auto const& [name, text] : files)
        EXPECT_TRUE(decided.contains(name)) << name << " has no pinned decision";
}

// A reader that called itself once per bracket could run out of stack on these files, and that
// would end the whole test program instead of failing one case.
TEST(JsonConformance, RejectsHugeNestingWithoutExhaustingTheStack) {
    for (std::string_view name : {"n_structure_100000_opening_arrays.json", "n_structure_open_array_object.json"}) {
        SCOPED_TRACE(name);
        std::string const text = read_bytes(fs::path{JSON_TEST_PARSING_DIR} / name);
        // An unreadable or shortened file would also be refused, as empty or broken text, and so
        // pass without testing any depth. The size check rules that out.
        ASSERT_GE(text.size(), 100000u);
        EXPECT_FALSE(common::json::is_valid_json_text(text));
        for (auto form : {ArrayForm::Accepted, ArrayForm::Rejected}) {
            auto record = read_string_record(text, {"access", "refresh"}, form);
            ASSERT_FALSE(record);
            EXPECT_TRUE(is_text_error(record.error())) << record.error();
        }
    }
}

TEST(JsonRecordReader, IgnoresAMemberNestedAMillionLevelsDeep) {
    std::string const depth(1000000, '[');
    // The million brackets are all closed again, so the text is valid and the member has to be
    // skipped, not refused. Since "refresh" comes after it, the reader must also find its way back
    // to the outer object at the right depth to return both values.
    std::string const text = R"({"access":"a","deep":)" + depth + std::string(depth.size(), ']') + R"(,"refresh":"r"})";
    auto record = read_string_record(text, {"access", "refresh"}, ArrayForm::Accepted);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(*record, (std::vector<std::string>{"a", "r"}));
}

// Every rule of a record in one table: names {"access", "refresh"} unless the case says otherwise.
TEST(JsonRecordReader, ReadsOnlyWellFormedRecords) {
    enum class Expect { Values, Error, SyntaxError };
    struct Case {
        std::string_view label;
        // An owning string, because many texts are joined at run time and a view of such a
        // temporary would dangle once the table is built. It also carries its length, so texts
        // with NUL bytes stay whole.
        std::string text;
        ArrayForm form;
        Expect expect;
        std::vector<std::string> values; // Expect::Values
        std::string error;               // Expect::Error
    };
    // The three helpers below fill in the fields that their kind of case does not use. The array
    // form is accepted unless a case passes the other setting as its last argument.
    auto const ok = [](std::string_view label, std::string text, std::vector<std::string> values,
                       ArrayForm form = ArrayForm::Accepted) {
        return Case{label, std::move(text), form, Expect::Values, std::move(values), {}};
    };
    // The message given here is compared in full, so rewording an error in the reader means
    // changing this table too.
    auto const fails = [](std::string_view label, std::string text, std::string error,
                          ArrayForm form = ArrayForm::Accepted) {
        return Case{label, std::move(text), form, Expect::Error, {}, std::move(error)};
    };
    // Takes no message: for broken JSON the check looks at the start of the error alone and leaves
    // the detail after it open.
    auto const broken = [](std::string_view label, std::string text, ArrayForm form = ArrayForm::Accepted) {
        return Case{label, std::move(text), form, Expect::SyntaxError, {}, {}};
    };
    std::string const valid = R"({"access":"a","refresh":"r"})";
    Case const cases[] = {
        ok("plain object", valid, {"a", "r"}),
        ok("members in the other order", R"({"refresh":"r","access":"a"})", {"a", "r"}),
        ok("empty texts", R"({"access":"","refresh":""})", {"", ""}),
        ok("every JSON whitespace around and inside", " \t\r\n{ \"access\" :\t\"a\" ,\r\n\"refresh\":\"r\" }\n\r\t ",
           {"a", "r"}),
        ok("escapes decoded", R"({"access":"\u00e9\n\"\\\/","refresh":"\ud834\udd1e"})",
           {"\xC3\xA9\n\"\\/", "\xF0\x9D\x84\x9E"}),
        ok("raw non-ASCII", "{\"access\":\"\xC3\xA9\",\"refresh\":\"\xE2\x80\xA8\"}", {"\xC3\xA9", "\xE2\x80\xA8"}),
        ok("extra members of every type, nested ones holding the record's names",
           R"({"n":null,"t":true,"f":false,"i":-12,"x":1.5e3,"s":"s","access":"a","o":{"access":5,"refresh":[]},)"
           R"("a":[1,[{"refresh":{}}],"z"],"e":{},"refresh":"r","l":[]})",
           {"a", "r"}),
        ok("an extra member repeated", R"({"access":"a","x":1,"x":"2","refresh":"r"})", {"a", "r"}),
        ok("array form", R"(["a","r"])", {"a", "r"}),
        ok("array form with whitespace", " [ \"a\" ,\n\"r\" ] ", {"a", "r"}),
        fails("array form refused by option", R"(["a","r"])", "expected an object", ArrayForm::Rejected),
        ok("object still read when the array form is refused", valid, {"a", "r"}, ArrayForm::Rejected),
        fails("repeated member", R"({"access":"a","access":"b","refresh":"r"})", "duplicate field `access`"),
        fails("repeated member after the other", R"({"refresh":"r","access":"a","refresh":"s"})",
              "duplicate field `refresh`"),
        fails("missing member", R"({"access":"a"})", "missing field `refresh`"),
        fails("missing both, first one named", R"({})", "missing field `access`"),
        fails("names compared with case", R"({"Access":"a","refresh":"r"})", "missing field `access`"),
        fails("name with a trailing space", R"({"access ":"a","refresh":"r"})", "missing field `access`"),
        fails("integer member", R"({"access":5,"refresh":"r"})", "invalid type: integer `5`, expected a string"),
        fails("negative integer member", R"({"access":"a","refresh":-7})",
              "invalid type: integer `-7`, expected a string"),
        fails("floating member", R"({"access":1.5,"refresh":"r"})",
              "invalid type: floating point `1.5`, expected a string"),
        fails("null member", R"({"access":null,"refresh":"r"})", "invalid type: null, expected a string"),
        fails("boolean member", R"({"access":true,"refresh":"r"})", "invalid type: boolean `true`, expected a string"),
        fails("object member", R"({"access":{},"refresh":"r"})", "invalid type: map, expected a string"),
        fails("array member", R"({"access":["a"],"refresh":"r"})", "invalid type: sequence, expected a string"),
        fails("first fault wins", R"({"access":1,"refresh":2})", "invalid type: integer `1`, expected a string"),
        fails("array too short", R"(["a"])", "invalid length 1, expected 2 strings"),
        fails("array too long", R"(["a","r","x"])", "invalid length 3, expected 2 strings"),
        fails("empty array", R"([])", "invalid length 0, expected 2 strings"),
        fails("array holding a number", R"(["a",1])", "invalid type: integer `1`, expected a string"),
        fails("array holding an array", R"([["a"],"r"])", "invalid type: sequence, expected a string"),
        fails("top-level null", "null", "expected an object or an array"),
        fails("top-level string", R"("a")", "expected an object or an array"),
        fails("top-level number, array form refused", "5", "expected an object", ArrayForm::Rejected),
        fails("leading byte-order mark", "\xEF\xBB\xBF" + valid, std::string{common::json::UNEXPECTED_BYTE_ORDER_MARK}),
        fails("invalid UTF-8 in a member", "{\"access\":\"\xFF\",\"refresh\":\"r\"}",
              std::string{common::json::INVALID_UTF8}),
        fails("invalid UTF-8 in an ignored member", "{\"access\":\"a\",\"refresh\":\"r\",\"x\":\"\xC0\xAF\"}",
              std::string{common::json::INVALID_UTF8}),
        fails("encoded surrogate", "{\"access\":\"\xED\xA0\x80\",\"refresh\":\"r\"}",
              std::string{common::json::INVALID_UTF8}),
        fails("truncated sequence at the end", valid + "\xE2\x82", std::string{common::json::INVALID_UTF8}),
        broken("empty text", ""),
        broken("whitespace only", " \t\r\n"),
        broken("trailing second value", valid + "{}"),
        broken("trailing letter", valid + "x"),
        broken("trailing NUL byte", valid + std::string(1, '\0')),
        broken("NUL byte hiding a second value", valid + std::string(1, '\0') + "{}"),
        broken("raw NUL inside a string", "{\"access\":\"a" + std::string(1, '\0') + "\",\"refresh\":\"r\"}"),
        broken("two arrays", R"(["a","r"]["a","r"])"),
        broken("form feed before", "\f" + valid),
        broken("form feed after", valid + "\f"),
        broken("vertical tab inside", "{\v\"access\":\"a\",\"refresh\":\"r\"}"),
        broken("no-break space after", valid + "\xC2\xA0"),
        broken("comment after", valid + "//"),
        broken("trailing comma", R"({"access":"a","refresh":"r",})"),
        broken("single quotes", R"({'access':'a','refresh':'r'})"),
        broken("raw line break in a string", "{\"access\":\"a\nb\",\"refresh\":\"r\"}"),
        broken("escaped lone surrogate", R"({"access":"\ud800","refresh":"r"})"),
        broken("record fault before the syntax fault", R"({"access":5,)"),
        broken("repeated member before the syntax fault", R"({"access":"a","access":"b")"),
        broken("array refused before the syntax fault", R"(["a","r")", ArrayForm::Rejected),
        broken("unterminated", R"({"access":"a","refresh":"r")"),
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto record = read_string_record(c.text, {"access", "refresh"}, c.form);
        switch (c.expect) {
        case Expect::Values:
            // A failed ASSERT leaves the whole test, not just this case, so the rest of the table
            // stays unchecked until the failure is gone. It has to be an ASSERT because the next
            // line reads the values.
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(*record, c.values);
            break;
        case Expect::Error:
            ASSERT_FALSE(record);
            // Compared as a whole, including the quoted value or field name, so a message that
            // names the wrong member fails as well.
            EXPECT_EQ(record.error(), c.error);
            break;
        case Expect::SyntaxError:
            ASSERT_FALSE(record);
            // A byte-order mark or invalid UTF-8 has its own message and would not pass here,
            // unlike in is_text_error, which takes all three.
            EXPECT_TRUE(record.error().starts_with(common::json::SYNTAX_ERROR)) << record.error();
            break;
        }
    }
}

TEST(JsonRecordReader, ReadsTheVersionRecordInObjectFormOnly) {
    struct Case {
        std::string_view text;
        // Empty means that the text must be refused; the reason is not compared.
        std::optional<std::string> version;
    };
    // The value comes back untouched: " 1.2.0 " keeps its spaces and an empty version is still a
    // version, so judging the content is left to the caller. An unknown member such as "channel"
    // is ignored, but "Version" does not stand in for "version".
    Case const cases[] = {
        {R"({"version":"1.2.0"})", "1.2.0"},
        {R"({"version":" 1.2.0 "})", " 1.2.0 "},
        {R"({"version":""})", ""},
        {"\n{\"version\":\"2\"}\r\n", "2"},
        {R"({"version":"1","channel":"beta"})", "1"},
        {R"(["1.2.0"])", std::nullopt},
        {R"({"version":120})", std::nullopt},
        {R"({"Version":"1.2.0"})", std::nullopt},
        {"\xEF\xBB\xBF{\"version\":\"1.2.0\"}", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto record = read_string_record(c.text, {"version"}, ArrayForm::Rejected);
        if (c.version) {
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(*record, std::vector<std::string>{*c.version});
        } else {
            EXPECT_FALSE(record);
        }
    }
}

// Runs the overload that takes an already parsed value. Such a value can no longer show a syntax
// fault or a repeated member, so the table holds the faults that survive parsing, with the same
// messages as for text.
TEST(JsonRecordReader, ReadsADecodedValueUnderTheSameRules) {
    struct Case {
        std::string_view label;
        nlohmann::json value;
        ArrayForm form;
        // When set, these are the expected values and the error field is not looked at; when
        // empty, the error must match exactly.
        std::optional<std::vector<std::string>> values;
        std::string error;
    };
    // nlohmann turns a brace list into an object if each of its elements is a pair starting with a
    // string. So {{"access", "a"}} is an object with one member, while {1, 2} under "x" becomes an
    // array. The record arrays are built with json::array, which gives an array whatever the
    // elements look like.
    Case const cases[] = {
        {"object",
         {{"access", "a"}, {"refresh", "r"}, {"x", {1, 2}}},
         ArrayForm::Accepted,
         std::vector<std::string>{"a", "r"},
         ""},
        {"array", nlohmann::json::array({"a", "r"}), ArrayForm::Accepted, std::vector<std::string>{"a", "r"}, ""},
        {"array refused", nlohmann::json::array({"a", "r"}), ArrayForm::Rejected, std::nullopt, "expected an object"},
        {"missing", {{"access", "a"}}, ArrayForm::Accepted, std::nullopt, "missing field `refresh`"},
        {"number",
         {{"access", 5}, {"refresh", "r"}},
         ArrayForm::Accepted,
         std::nullopt,
         "invalid type: integer `5`, expected a string"},
        {"short array", nlohmann::json::array({"a"}), ArrayForm::Accepted, std::nullopt,
         "invalid length 1, expected 2 strings"},
        {"null", nullptr, ArrayForm::Accepted, std::nullopt, "expected an object or an array"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto record = read_string_record(c.value, {"access", "refresh"}, c.form);
        if (c.values) {
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(*record, *c.values);
        } else {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), c.error);
        }
    }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string_view label;
        std::string text;
        std::string written;
    };
    Case const cases[] = {
        {"plain", "abc", R"("abc")"},
        {"empty", "", R"("")"},
        {"quotation mark", "a\"b", R"("a\"b")"},
        {"reverse solidus", "a\\b", R"("a\\b")"},
        {"solidus unchanged", "a/b", R"("a/b")"},
        {"NUL", std::string(1, '\0'), R"("\u0000")"},
        {"U+0001", "\x01", R"("\u0001")"},
        {"backspace", "\b", R"("\b")"},
        {"tab", "\t", R"("\t")"},
        {"line feed", "\n", R"("\n")"},
        {"vertical tab", "\v", R"("\u000b")"},
        {"form feed", "\f", R"("\f")"},
        {"carriage return", "\r", R"("\r")"},
        {"escape", "\x1B", R"("\u001b")"},
        {"U+001F", "\x1F", R"("\u001f")"},
        {"space", " ", R"(" ")"},
        {"DEL unchanged", "\x7F", "\"\x7F\""},
        {"non-ASCII unchanged", "\xC3\xA9\xE2\x80\xA8\xF0\x9D\x84\x9E", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9D\x84\x9E\""},
        {"mixed", "x\"\\\n\x02y", R"("x\"\\\n\u0002y")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from a filled string shows that the writer appends and leaves what is already
        // there alone.
        std::string out = "prefix:";
        common::json::append_string(out, c.text);
        EXPECT_EQ(out, "prefix:" + c.written);
        // What the writer escapes, the reader gives back unchanged.
        std::string const record = common::json::ObjectWriter{}.add("v", c.text).finish();
        auto read = read_string_record(record, {"v"}, ArrayForm::Rejected);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ((*read)[0], c.text);
    }
}

TEST(JsonWriter, WritesTheVersionRecordOfNineteenBytes) {
    // C++ converts a string literal to bool more readily than to a string view, and add also takes
    // bool. The expected text therefore pins that a plain literal is written as a string and not
    // as true.
    std::string const text = common::json::ObjectWriter{}.add("version", "1.2.0").finish();
    EXPECT_EQ(text, R"({"version":"1.2.0"})");
    // The count is 1 for the opening brace, 9 for the quoted name, 1 for the colon, 7 for the
    // quoted version and 1 for the closing brace: 19 bytes.
    EXPECT_EQ(text.size(), 19u);
}

TEST(JsonWriter, WritesMembersInOrderWithoutAnySpace) {
    // The names are out of alphabetical order on purpose, as a writer that sorted them would put
    // "a" first. The large number is 2^64 - 1, the greatest value of the type; passing it through
    // a signed integer or a double would change its digits.
    std::string const text = common::json::ObjectWriter{}
                                 .add("z", std::string_view{"1"})
                                 .add("a", true)
                                 .add("m", false)
                                 .add("n", std::uint64_t{18446744073709551615u})
                                 .add("k", std::uint64_t{0})
                                 .finish();
    EXPECT_EQ(text, R"({"z":"1","a":true,"m":false,"n":18446744073709551615,"k":0})");
    // With no members added there is still a complete object, with both braces and no comma.
    EXPECT_EQ(common::json::ObjectWriter{}.finish(), "{}");
}

TEST(JsonWriter, StartsAFreshObjectAfterFinish) {
    // The same writer is used twice. If finish left the old members or the pending comma behind,
    // the second text would contain "a" or start with a comma after the brace.
    common::json::ObjectWriter writer;
    EXPECT_EQ(writer.add("a", "1").finish(), R"({"a":"1"})");
    EXPECT_EQ(writer.add("b", "2").finish(), R"({"b":"2"})");
}

} // namespace

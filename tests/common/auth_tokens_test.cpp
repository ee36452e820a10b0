/*
 * Pins the JSON form of a token pair from both sides: the exact bytes written, and what is read
 * back from them. Accepted forms go through two readers, one given the text and one given an
 * nlohmann value, and both must yield the same pair. Refusals are checked on the text reader
 * alone. The tests share no state, so their order does not matter.
 */
#include "common/auth_tokens.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace {

using common::AuthTokens;

TEST(AuthTokensJson, WritesTheCompactTwoMemberForm) {
    EXPECT_EQ(common::to_json(AuthTokens{"a", "r"}), R"({"access":"a","refresh":"r"})");
    EXPECT_EQ(common::to_json(AuthTokens{"", ""}), R"({"access":"","refresh":""})");
    EXPECT_EQ(common::to_json(AuthTokens{"q\"b\\", "line\nfeed\x01"}),
              R"({"access":"q\"b\\","refresh":"line\nfeed\u0001"})");
    EXPECT_EQ(common::to_json(AuthTokens{"\xC3\xA9t\xC3\xA9", "\x7F"}),
              "{\"access\":\"\xC3\xA9t\xC3\xA9\",\"refresh\":\"\x7F\"}");
}

TEST(AuthTokensJson, RoundTripsEveryKindOfToken) {
    // The NUL case passes its length, 3 + 1 + 6 = 10, because a string built from the bare literal
    // would end after "nul".
    AuthTokens const cases[] = {
        {"a", "r"},
        {"", ""},
        {"", "r"},
        {"quote\"", "backslash\\"},
        {"line\nbreak\r\n", "tab\tand\bback\fspace"},
        {std::string("nul\0inside", 10), "\x1F\x7F"},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xE2\x80\xA8\xE2\x80\xA9"},
        {" padded ", "  "},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "{\"nested\":\"json\"}"},
    };
    for (auto const& tokens : cases) {
        SCOPED_TRACE(tokens.access + " / " + tokens.refresh);
        auto parsed = common::parse_auth_tokens(common::to_json(tokens));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, tokens);
        auto decoded = common::read_auth_tokens(nlohmann::json::parse(common::to_json(tokens)));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, tokens);
    }
}

TEST(AuthTokensJson, ReadsTheArrayFormAccessFirst) {
    auto parsed = common::parse_auth_tokens(R"(["first","second"])");
    ASSERT_TRUE(parsed) << parsed.error();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*parsed, (AuthTokens{"first", "second"}));
    auto decoded = common::read_auth_tokens(nlohmann::json::array({"first", "second"}));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, (AuthTokens{"first", "second"}));
}

TEST(AuthTokensJson, RefusesWhatIsNotAPairOfTokens) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        {R"({"access":"a"})", "missing field `refresh`"},
        {R"({"access":"a","refresh":"r","access":"b"})", "duplicate field `access`"},
        {R"({"access":"a","refresh":null})", "invalid type: null, expected a string"},
        {R"(["a"])", "invalid length 1, expected 2 strings"},
        {"null", "expected an object or an array"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = common::parse_auth_tokens(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
    // For these texts just the refusal is pinned, so the wording of their errors may change
    // freely.
    for (std::string_view text :
         {"", "\xEF\xBB\xBF{\"access\":\"a\",\"refresh\":\"r\"}", "{\"access\":\"a\",\"refresh\":\"r\"} x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(common::parse_auth_tokens(text));
    }
}

} // namespace

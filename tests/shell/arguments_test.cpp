/*
 * Pins down how the shell's decoders turn a command's JSON arguments into C++ values, and what
 * they return when they can't. A call takes the arguments object, the command name and the key; no
 * command is run, so the two names serve only the lookup and the wording of the error. Except for
 * listener ids, the failing cases compare the whole error string, so any rewording in the decoders
 * shows up here. The tests share no state.
 */
#include "shell/arguments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(ArgumentDecoding, MissingKeyNamesKeyAndCommand) {
    // The reason repeats the key after the prefix has named it, so both places must follow the key
    // passed in.
    auto const result = shell::decode_string(json::object(), "login", "password");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "invalid args `password` for command `login`: command login missing required key password");
}

TEST(ArgumentDecoding, WrongJsonTypeIsDescribedAfterTheFixedPrefix) {
    struct Case {
        json value;
        std::string_view text;
    };
    // Numbers and booleans are quoted in the reason, while null, arrays and objects are only named
    // by kind: ["a"] gives "sequence" without its content.
    Case const cases[] = {
        {5, "invalid args `accessToken` for command `check_update`: invalid type: integer `5`, expected a string"},
        {-5, "invalid args `accessToken` for command `check_update`: invalid type: integer `-5`, expected a string"},
        {1.5, "invalid args `accessToken` for command `check_update`: invalid type: floating point `1.5`, expected a "
              "string"},
        {true,
         "invalid args `accessToken` for command `check_update`: invalid type: boolean `true`, expected a string"},
        {nullptr, "invalid args `accessToken` for command `check_update`: invalid type: null, expected a string"},
        {json::array({"a"}),
         "invalid args `accessToken` for command `check_update`: invalid type: sequence, expected a "
         "string"},
        {json::object(), "invalid args `accessToken` for command `check_update`: invalid type: map, expected a string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // The doubled braces build an object with one member, since the library reads a list made
        // only of pairs led by a string as an object.
        auto const result = shell::decode_string(json{{"accessToken", c.value}}, "check_update", "accessToken");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.text);
    }
}

TEST(ArgumentDecoding, NullIsAWrongTypeNotAMissingKey) {
    // The key is present, so the lookup succeeds and the type check is what fails.
    auto const result = shell::decode_string(json{{"username", nullptr}}, "login", "username");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "invalid args `username` for command `login`: invalid type: null, expected a string");
}

TEST(ArgumentDecoding, StringsAreTakenUnchangedAndOtherKeysIgnored) {
    // The value keeps its outer spaces, newline and UTF-8 bytes, and an empty string counts as a
    // value rather than as a missing key.
    json const arguments = {{"username", " p\xC3\xA9pin \n"}, {"password", ""}, {"remember", true}};
    auto const username = shell::decode_string(arguments, "login", "username");
    auto const password = shell::decode_string(arguments, "login", "password");
    ASSERT_TRUE(username.has_value());
    ASSERT_TRUE(password.has_value());
    EXPECT_EQ(*username, " p\xC3\xA9pin \n");
    EXPECT_EQ(*password, "");
}

TEST(ArgumentDecoding, KeysAreCaseSensitive) {
    auto const result =
        shell::decode_string(json{{"AccessToken", "t"}, {"access_token", "t"}}, "check_update", "accessToken");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "invalid args `accessToken` for command `check_update`: command check_update missing required key "
              "accessToken");
}

TEST(ArgumentDecoding, AuthTokensDecodeAsObjectOrArray) {
    // The object form ignores the extra field; the array form goes by position, access first and
    // refresh second.
    for (auto const& value : {json{{"access", "a1"}, {"refresh", "r1"}, {"extra", 3}}, json::array({"a1", "r1"})}) {
        SCOPED_TRACE(value.dump());
        auto const tokens = shell::decode_auth_tokens(json{{"tokens", value}}, "launch_game", "tokens");
        ASSERT_TRUE(tokens.has_value()) << tokens.error();
        EXPECT_EQ(tokens->access, "a1");
        EXPECT_EQ(tokens->refresh, "r1");
    }
}

TEST(ArgumentDecoding, AuthTokensThatDoNotDecodeCarryTheReadersDescription) {
    struct Case {
        json value;
        std::string_view text;
    };
    // The prefix names the argument `tokens`, not the field within it that failed.
    Case const cases[] = {
        {json{{"access", "a"}}, "invalid args `tokens` for command `save_saved_session`: missing field `refresh`"},
        {json{{"access", "a"}, {"refresh", 5}},
         "invalid args `tokens` for command `save_saved_session`: invalid type: integer `5`, expected a string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto const tokens = shell::decode_auth_tokens(json{{"tokens", c.value}}, "save_saved_session", "tokens");
        ASSERT_FALSE(tokens.has_value());
        EXPECT_EQ(tokens.error(), c.text);
    }
    auto const missing = shell::decode_auth_tokens(json::object(), "save_saved_session", "tokens");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "invalid args `tokens` for command `save_saved_session`: command save_saved_session "
                               "missing required key tokens");
}

TEST(ArgumentDecoding, ListenerIdsAreUnsigned32BitNumbers) {
    struct Case {
        json value;
        bool accepted;
    };
    // 4294967295 is 2^32 - 1, the largest id; one more must be refused and not wrap to 0. Likewise
    // 1.5 is not cut to 1, nor "7" parsed.
    Case const cases[] = {{0, true},   {4294967295u, true}, {4294967296u, false},
                          {-1, false}, {1.5, false},        {"7", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto const id = shell::decode_u32(json{{"eventId", c.value}}, "unlisten", "eventId");
        EXPECT_EQ(id.has_value(), c.accepted);
        if (!c.accepted) {
            // rfind from position 0 can match only at the start, so this tests the prefix and
            // leaves the reason open.
            EXPECT_EQ(id.error().rfind("invalid args `eventId` for command `unlisten`: ", 0), 0u) << id.error();
        }
    }
}

} // namespace

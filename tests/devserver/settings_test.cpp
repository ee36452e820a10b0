/*
 * Checks how JSON updates change the devserver's settings, without starting a server. Accepted
 * updates must alter the members they name and keep the rest, while refused ones must leave the
 * settings as they were and say what was wrong. A single fault is also parsed on its own, to pin
 * down raw body bytes and the default content type.
 */
#include "devserver/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace devserver;
using nlohmann::json;

// Tests tell an untouched member from a changed one by these values, so updates should use
// different ones.
Settings base_settings() {
    Settings settings;
    settings.accounts = demo_accounts();
    settings.version = "1.0.0";
    settings.build_dir = "/builds/demo";
    return settings;
}

TEST(Settings, UpdateReplacesOnlyTheMembersGiven) {
    auto settings = base_settings();
    // The spaces around the version are deliberate: the text must be stored as given, not trimmed.
    auto const applied = apply_settings(settings, json::parse(R"({"version":" 2.0-beta ","compression":"zstd",
        "zip64":"always","faults":{"download":{"length":"chunked","chunks":[100,200,50],"delay_ms":5,"times":2}}})"));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(settings.version, " 2.0-beta ");
    EXPECT_EQ(settings.archive.method, zip::Method::Zstd);
    EXPECT_EQ(settings.archive.zip64, zip::Zip64::Always);
    EXPECT_EQ(settings.build_dir, "/builds/demo");
    ASSERT_EQ(settings.accounts.size(), 1u);
    ASSERT_TRUE(settings.faults.contains(Endpoint::Download));
    auto const& fault = settings.faults.at(Endpoint::Download);
    EXPECT_EQ(fault.length, BodyLength::Chunked);
    EXPECT_EQ(fault.chunks, (std::vector<std::size_t>{100, 200, 50}));
    EXPECT_EQ(fault.delay, std::chrono::milliseconds{5});
    EXPECT_EQ(fault.times, 2u);
    // An unset status differs from a forced one; this fault changes the delivery of the normal
    // reply.
    EXPECT_FALSE(fault.status);

    // A null removes the endpoint's entry from the map instead of storing an empty fault.
    ASSERT_TRUE(apply_settings(settings, json::parse(R"({"faults":{"download":null}})")));
    EXPECT_FALSE(settings.faults.contains(Endpoint::Download));
}

TEST(Settings, RefusedUpdateChangesNothing) {
    struct Case {
        std::string_view update;
        std::string_view error_part;
    };
    // The inputs are valid JSON, so the refusal comes from `apply_settings`. Several sit at an
    // edge: status 99 is below three digits, an empty `chunks` has no last size to repeat, `abc`
    // has half a byte left over, and 3600001 ms is one millisecond over an hour. In the header
    // case the raw string passes `\r\n` to the JSON parser, which turns it into a real line break.
    Case const cases[] = {
        {R"({"version":"9","verison":"typo"})", "unknown setting `verison`"},
        {R"({"version":9})", "`version` must be a string"},
        {R"({"compression":"deflate64"})", "`compression` must be one of"},
        {R"({"zip64":"never"})", "`zip64` must be"},
        {R"({"accounts":[{"password":"x"}]})", "needs a `username` or an `email`"},
        {R"({"accounts":[{"username":"a","pass":"x"}]})", "unknown account member `pass`"},
        {R"({"faults":{"signin":{}}})", "unknown endpoint `signin`"},
        {R"({"faults":{"login":{"status":99}}})", "`status` must be"},
        {R"({"faults":{"login":{"status":"500"}}})", "`status` must be"},
        {R"({"faults":{"login":{"length":"zero"}}})", "`length` must be"},
        {R"({"faults":{"login":{"chunks":[]}}})", "`chunks` must be"},
        {R"({"faults":{"login":{"chunks":[10,0]}}})", "`chunks` must be"},
        {R"({"faults":{"login":{"cut_after":-1}}})", "`cut_after` must be"},
        {R"({"faults":{"login":{"cut":"reset"}}})", "`cut` must be"},
        {R"({"faults":{"login":{"body_hex":"abc"}}})", "`body_hex` must be"},
        {R"({"faults":{"login":{"body_hex":"zz"}}})", "`body_hex` must be"},
        {R"({"faults":{"login":{"headers":[["x-a","1\r\nset-cookie: a=b"]]}}})", "without line breaks"},
        {R"({"faults":{"login":{"headers":[["x:a","1"]]}}})", "without a colon"},
        {R"({"faults":{"login":{"times":0}}})", "`times` must be"},
        {R"({"faults":{"login":{"delay_ms":3600001}}})", "`delay_ms` must be"},
        {R"({"faults":{"login":{"stauts":500}}})", "unknown fault member `stauts`"},
        {R"([1])", "must be a JSON object"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.update);
        // Fresh settings for each case, so a change that slipped through cannot affect the next
        // one.
        auto settings = base_settings();
        auto const applied = apply_settings(settings, json::parse(c.update));
        ASSERT_FALSE(applied);
        // Matches a part of the message, so the wording around it may change.
        EXPECT_NE(applied.error().find(c.error_part), std::string::npos) << applied.error();
        EXPECT_EQ(settings.version, "1.0.0");
        EXPECT_TRUE(settings.faults.empty());
        EXPECT_EQ(settings.accounts.size(), 1u);
    }
}

TEST(Settings, FaultBodyTakesRawBytesAndContentTypeCanBeLeftOut) {
    auto const fault = parse_fault(json::parse(R"({"status":500,"body_hex":"FFFE6800","content_type":null})"));
    ASSERT_TRUE(fault) << fault.error();
    // The explicit length keeps the final NUL, which would otherwise end the literal at three
    // bytes. Upper-case hex digits are accepted.
    EXPECT_EQ(fault->body, std::string("\xff\xfe\x68\x00", 4));
    EXPECT_FALSE(fault->content_type);

    // Leaving `content_type` out gives the default, unlike the null above, which removes the
    // field.
    auto const plain = parse_fault(json::parse(R"({"status":401})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(plain->body, "");
}

} // namespace

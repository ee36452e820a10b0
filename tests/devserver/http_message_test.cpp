/*
 * Feeds request heads to the parser as literal text and checks both the parsed request and the
 * error chosen for malformed input. Heads are given without the blank line that ends them on the
 * wire. Further tests read values derived from a parsed head: the path and query, a decoded query
 * parameter, and whether the connection stays open.
 */
#include "devserver/http_message.h"

#include <gtest/gtest.h>

namespace {

using namespace devserver::http;

TEST(RequestHead, KeepsFieldsInOrderWithTheirSpellingAndTrimsValues) {
    auto const request = parse_request_head("POST /auth/login HTTP/1.1\r\n"
                                            "Host: 127.0.0.1:8080\r\n"
                                            "accept:*/*\r\n"
                                            "Content-Type: \tapplication/json \r\n"
                                            "content-length: 2");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/auth/login");
    EXPECT_EQ(request->version, "HTTP/1.1");
    std::vector<Header> const expected{
        {"Host", "127.0.0.1:8080"}, {"accept", "*/*"}, {"Content-Type", "application/json"}, {"content-length", "2"}};
    EXPECT_EQ(request->headers, expected);
    // Lookup ignores case although the stored name keeps the spelling it was sent with.
    EXPECT_EQ(request->header("CONTENT-TYPE"), "application/json");
    // A missing field is nullopt, which keeps it apart from a field with an empty value.
    EXPECT_EQ(request->header("authorization"), std::nullopt);
}

TEST(RequestHead, RefusesMalformedLinesInsteadOfGuessing) {
    struct Case {
        std::string_view head;
        std::string_view error;
    };
    // Two spaces in a row are refused and not merged, and the target must start with a slash. A
    // well-formed line with another version gets its own error. A space before the colon and a
    // folded continuation line both count as malformed fields.
    Case const cases[] = {
        {"GET /client/latest", MALFORMED_REQUEST_LINE},
        {"GET  /client/latest HTTP/1.1", MALFORMED_REQUEST_LINE},
        {"GET client/latest HTTP/1.1", MALFORMED_REQUEST_LINE},
        {"GET /a b HTTP/1.1", MALFORMED_REQUEST_LINE},
        {"G(T / HTTP/1.1", MALFORMED_REQUEST_LINE},
        {"GET / HTTP/2.0", UNSUPPORTED_VERSION},
        {"GET / HTTP/1.1\r\nno colon here", MALFORMED_HEADER_FIELD},
        {"GET / HTTP/1.1\r\nHost : x", MALFORMED_HEADER_FIELD},
        {"GET / HTTP/1.1\r\nHost: x\r\n folded continuation", MALFORMED_HEADER_FIELD},
        {"GET / HTTP/1.1\r\n: empty name", MALFORMED_HEADER_FIELD},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.head);
        auto const request = parse_request_head(c.head);
        // Must stop the test here, since error() is only meaningful on a failed result.
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), c.error);
    }
}

TEST(RequestHead, SplitsPathFromQueryAndDecodesParameters) {
    auto const request = parse_request_head("GET /client/download?platform=windows&x=1 HTTP/1.1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path(), "/client/download");
    EXPECT_EQ(request->query(), "platform=windows&x=1");

    struct Case {
        std::string_view query;
        std::optional<std::string> platform;
    };
    // A name without a value gives an empty string, with or without the equals sign, and only an
    // absent name gives nullopt. Names match whole, so platforms is not platform. The first of two
    // duplicates wins, and %64 decodes to d.
    Case const cases[] = {{"platform=windows", "windows"},
                          {"a=b&platform=win%64ows", "windows"},
                          {"platform=", ""},
                          {"platform", ""},
                          {"platforms=windows", std::nullopt},
                          {"", std::nullopt},
                          {"platform=linux&platform=windows", "linux"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(query_parameter(c.query, "platform"), c.platform);
    }
}

TEST(RequestHead, KeepAliveFollowsTheVersionAndConnectionField) {
    struct Case {
        std::string_view head;
        bool keep_alive;
    };
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay open. The
    // field's value is compared without regard to case.
    Case const cases[] = {{"GET / HTTP/1.1", true},
                          {"GET / HTTP/1.1\r\nConnection: close", false},
                          {"GET / HTTP/1.1\r\nconnection: CLOSE", false},
                          {"GET / HTTP/1.0", false},
                          {"GET / HTTP/1.0\r\nConnection: keep-alive", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.head);
        auto const request = parse_request_head(c.head);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->keep_alive(), c.keep_alive);
    }
}

} // namespace

#include "api_client/api_client.h"
#include "api_client/transfer.h"
#include "support/run_task.h"
#include "support/script_server.h"
#include "support/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::string_literals;
using test_support::hold;
using test_support::reset;
using test_support::run;
using test_support::Script;
using test_support::ScriptServer;
using test_support::send;
using test_support::trickle;

// The whole body of a download as text, or the first failure.
common::Task<Result<std::string>> read_all(api_client::DownloadReply reply) {
    std::string body;
    for (;;) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk)
            co_return Error{chunk.error()};
        if (chunk->empty())
            co_return body;
        body.append(reinterpret_cast<char const*>(chunk->data()), chunk->size());
    }
}

std::string text_of(std::vector<std::byte> const& bytes) {
    return std::string{reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

std::string reply(std::string_view status_line, std::string_view headers, std::string_view body) {
    return "HTTP/1.1 "s + std::string{status_line} + "\r\n" + std::string{headers} +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string{body};
}

std::string body_of(std::string const& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

std::string json_reply(std::string_view body) {
    return reply("200 OK", "Content-Type: application/json\r\n", body);
}

// The requests' server pointed at a scripted loopback server.
api_client::Server server_at(ScriptServer const& server) {
    return {server.base_url()};
}

class ApiClient : public ::testing::Test {
protected:
    common::Runtime runtime{2, 1};
};

// --- Sign-in request bytes -------------------------------------------------------------------

TEST_F(ApiClient, SignInSendsExactlyTheDocumentedRequest) {
    ScriptServer server;
    server.add({send(json_reply(R"({"access":"a","refresh":"r"})"))});
    auto result = run(runtime, api_client::request_login(server_at(server), " Ann@Example.org ", "p\"w\xC3\xA9\\"));
    ASSERT_TRUE(result) << result.error();
    server.stop();
    ASSERT_EQ(server.requests().size(), 1u);
    std::string body = R"({"password":"p\"w)"s + "\xC3\xA9" + R"(\\","usernameOrEmail":" Ann@Example.org "})";
    EXPECT_EQ(body.size(), 61u);
    EXPECT_EQ(server.requests()[0], "POST /auth/login HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" +
                                        std::to_string(server.port()) +
                                        "\r\n"
                                        "Accept: */*\r\n"
                                        "Content-Type: application/json\r\n"
                                        "Content-Length: 61\r\n"
                                        "\r\n" +
                                        body);
}

TEST_F(ApiClient, LargeSignInBodyGoesOutAtOnceWithoutExpect) {
    std::string password(2u << 20, 'p');
    ScriptServer server;
    server.add({send(json_reply(R"({"access":"a","refresh":"r"})"))});
    auto result = run(runtime, api_client::request_login(server_at(server), "u", password));
    ASSERT_TRUE(result) << result.error();
    server.stop();
    auto request = server.requests().at(0);
    auto head = request.substr(0, request.find("\r\n\r\n") + 4);
    EXPECT_EQ(head, "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                        "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: 2097189\r\n\r\n");
    EXPECT_TRUE(body_of(request) == R"({"password":")" + password + R"(","usernameOrEmail":"u"})");
}

TEST_F(ApiClient, EmptyCredentialsAreSentAsEmptyStrings) {
    ScriptServer server;
    server.add({send(json_reply(R"({"access":"","refresh":""})"))});
    auto result = run(runtime, api_client::request_login(server_at(server), "", ""));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->access, "");
    EXPECT_EQ(result->refresh, "");
    server.stop();
    auto request = server.requests().at(0);
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), R"({"password":"","usernameOrEmail":""})");
}

TEST_F(ApiClient, TokenRequestsCarryTheBearerTokenAndNoBody) {
    ScriptServer server;
    server.add({send(json_reply(R"({"version":"1.0"})"))});
    server.add({send(reply("200 OK", "", "zip"))});
    auto latest = run(runtime, api_client::request_latest_version(server_at(server), "tok\tén"));
    ASSERT_TRUE(latest) << latest.error();
    auto download = run(runtime, api_client::request_download(server_at(server), "tok\tén"));
    ASSERT_TRUE(download) << download.error();
    auto body = run(runtime, read_all(std::move(*download)));
    ASSERT_TRUE(body) << body.error();
    server.stop();
    auto host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    EXPECT_EQ(server.requests().at(0),
              "GET /client/latest HTTP/1.1\r\n" + host + "Accept: */*\r\nAuthorization: Bearer tok\tén\r\n\r\n");
    EXPECT_EQ(server.requests().at(1), "GET /client/download?platform=windows HTTP/1.1\r\n" + host +
                                           "Accept: */*\r\nAuthorization: Bearer tok\tén\r\n\r\n");
}

TEST_F(ApiClient, EveryRequestOpensItsOwnConnection) {
    ScriptServer server;
    for (int i = 0; i < 3; ++i)
        server.add({send(json_reply(R"({"version":"1.0"})"))});
    for (int i = 0; i < 3; ++i) {
        auto latest = run(runtime, api_client::request_latest_version(server_at(server), "t"));
        ASSERT_TRUE(latest) << latest.error();
    }
    server.stop();
    EXPECT_EQ(server.connections(), 3u);
    // No connection is kept open for reuse.
    EXPECT_EQ(server.closed_by_client(), (std::vector<bool>{true, true, true}));
}

// --- Tokens that cannot stand in a header ----------------------------------------------------

TEST_F(ApiClient, TokenWithAControlCharacterIsRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string_view name;
        std::string token;
    };
    Case const cases[] = {
        {"line feed", "abc\ndef"}, {"carriage return", "abc\r\nX-Injected: 1"},
        {"nul", "abc\0def"s},      {"delete", "abc\x7F"},
        {"escape", "\x1B[0m"},
    };
    ScriptServer server;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto latest = run(runtime, api_client::request_latest_version(server_at(server), c.token));
        ASSERT_FALSE(latest);
        EXPECT_EQ(latest.error(), api_client::BUILDER_ERROR);
        auto download = run(runtime, api_client::request_download(server_at(server), c.token));
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error(), api_client::BUILDER_ERROR);
    }
    server.stop();
    EXPECT_EQ(server.connections(), 0u);
}

// --- Server down -----------------------------------------------------------------------------

TEST_F(ApiClient, UnreachableServerNamesTheFullAddress) {
    auto base = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    api_client::Server const down{base};
    auto login = run(runtime, api_client::request_login(down, "u", "p"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "error sending request for url (" + base + "/auth/login)");
    auto latest = run(runtime, api_client::request_latest_version(down, "t"));
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error(), "error sending request for url (" + base + "/client/latest)");
    auto download = run(runtime, api_client::request_download(down, "t"));
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "error sending request for url (" + base + "/client/download?platform=windows)");
}

TEST(ApiClientAddress, BuiltInBaseIsPlainLoopbackHttpOnPort8080) {
    EXPECT_EQ(api_client::API_BASE_URL, "http://127.0.0.1:8080");
    // A server nobody pointed elsewhere is the built-in one.
    EXPECT_EQ(api_client::Server{}.base_url, "http://127.0.0.1:8080");
}

// --- Replies to sign-in and latest version: one table ----------------------------------------

enum class Operation { Login, Latest, Download };

struct ReplyCase {
    std::string_view name;
    Operation operation;
    Script script;
    // The expected error text, with {} standing for the request's address; or the expected
    // success: "access|refresh" for a sign-in, the version for the latest version, the body
    // for a download.
    std::variant<std::string, Error> expected;
};

std::string request_path(Operation operation) {
    switch (operation) {
    case Operation::Login:
        return "/auth/login";
    case Operation::Latest:
        return "/client/latest";
    case Operation::Download:
        return "/client/download?platform=windows";
    }
    return {};
}

std::variant<std::string, Error> perform(common::Runtime& runtime, Operation operation,
                                         api_client::Server const& server) {
    switch (operation) {
    case Operation::Login: {
        auto result = run(runtime, api_client::request_login(server, "user", "pass"));
        if (!result)
            return Error{result.error()};
        return result->access + "|" + result->refresh;
    }
    case Operation::Latest: {
        auto result = run(runtime, api_client::request_latest_version(server, "token"));
        if (!result)
            return Error{result.error()};
        return result->version;
    }
    case Operation::Download: {
        auto result = run(runtime, api_client::request_download(server, "token"));
        if (!result)
            return Error{result.error()};
        auto body = run(runtime, read_all(std::move(*result)));
        if (!body)
            return Error{body.error()};
        return *body;
    }
    }
    return Error{"unknown operation"};
}

std::string const DECODE = std::string{api_client::DECODE_FAILED};
std::string const BODY_READ = std::string{api_client::BODY_READ_FAILED};
std::string const SEND = std::string{api_client::SEND_FAILED};

TEST_F(ApiClient, RepliesAreJudgedByStatusThenRecord) {
    ReplyCase const cases[] = {
        // Status rule and error texts. The boundaries of 200 to 299 on both roads, a record read
        // whole and a download streamed; a 199 head is interim and never judged, so when the
        // connection ends after it no reply has arrived.
        {"199 alone to latest version", Operation::Latest, {send("HTTP/1.1 199 Interim\r\n\r\n")}, Error{SEND}},
        {"200 to latest version", Operation::Latest, {send(reply("200 Whatever", "", R"({"version":"v"})"))}, "v"s},
        {"299 to latest version", Operation::Latest, {send(reply("299 Whatever", "", R"({"version":"v"})"))}, "v"s},
        {"300 to latest version",
         Operation::Latest,
         {send(reply("300 Whatever", "", R"({"version":"v"})"))},
         Error{R"(server returned 300 Multiple Choices: {"version":"v"})"}},
        {"199 alone to download", Operation::Download, {send("HTTP/1.1 199 Interim\r\n\r\n")}, Error{SEND}},
        {"200 to download", Operation::Download, {send(reply("200 Whatever", "", "zip"))}, "zip"s},
        {"299 to download", Operation::Download, {send(reply("299 Whatever", "", "zip"))}, "zip"s},
        {"300 to download",
         Operation::Download,
         {send(reply("300 Whatever", "", "zip"))},
         Error{"server returned 300 Multiple Choices: zip"}},
        {"401 with text",
         Operation::Login,
         {send(reply("401 Unauthorized", "", "bad credentials"))},
         Error{"server returned 401 Unauthorized: bad credentials"}},
        {"404 empty body",
         Operation::Login,
         {send(reply("404 Not Found", "", ""))},
         Error{"server returned 404 Not Found: "}},
        {"599 unknown code",
         Operation::Latest,
         {send(reply("599 Whatever", "", "odd"))},
         Error{"server returned 599 <unknown status code>: odd"}},
        {"reason phrase comes from the table, not the wire",
         Operation::Latest,
         {send(reply("418 Short And Stout", "", "tea"))},
         Error{"server returned 418 I'm a teapot: tea"}},
        {"body kept whole, spaces and line breaks included",
         Operation::Login,
         {send(reply("500 Oops", "", "  line one\r\nline two  \n"))},
         Error{"server returned 500 Internal Server Error:   line one\r\nline two  \n"}},
        {"304 is not followed",
         Operation::Latest,
         {send("HTTP/1.1 304 Not Modified\r\n\r\n")},
         Error{"server returned 304 Not Modified: "}},
        {"300 with a Location is not followed",
         Operation::Login,
         {send("HTTP/1.1 300 Multiple Choices\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\npick")},
         Error{"server returned 300 Multiple Choices: pick"}},
        {"304 with a Location is not followed",
         Operation::Latest,
         {send("HTTP/1.1 304 Not Modified\r\nLocation: /elsewhere\r\n\r\n")},
         Error{"server returned 304 Not Modified: "}},
        {"3xx without Location is not followed",
         Operation::Login,
         {send(reply("302 Found", "", "nowhere"))},
         Error{"server returned 302 Found: nowhere"}},
        {"101 as final status",
         Operation::Latest,
         {send("HTTP/1.1 101 Switching Protocols\r\n\r\n")},
         Error{"server returned 101 Switching Protocols: "}},
        {"interim 100 and 103 are skipped",
         Operation::Login,
         {send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
               json_reply(R"({"access":"a","refresh":"r"})"))},
         "a|r"s},
        {"interim reply then a refusal",
         Operation::Latest,
         {send("HTTP/1.1 102 Processing\r\n\r\n" + reply("403 Forbidden", "", "no"))},
         Error{"server returned 403 Forbidden: no"}},
        {"204 to latest version", Operation::Latest, {send("HTTP/1.1 204 No Content\r\n\r\n")}, Error{DECODE}},
        {"206 is a success", Operation::Latest, {send(reply("206 Partial Content", "", R"({"version":"2"})"))}, "2"s},
        // Record rules.
        {"sign-in record", Operation::Login, {send(json_reply(R"({"access":"A1","refresh":"R1"})"))}, "A1|R1"s},
        {"empty token texts", Operation::Login, {send(json_reply(R"({"access":"","refresh":"x"})"))}, "|x"s},
        {"further members ignored",
         Operation::Login,
         {send(json_reply(R"({"user":{"id":5},"refresh":"r","access":"a","n":[1]})"))},
         "a|r"s},
        {"array form", Operation::Login, {send(json_reply(R"(["a","r"])"))}, "a|r"s},
        {"array form with a third value", Operation::Login, {send(json_reply(R"(["a","r","x"])"))}, Error{DECODE}},
        {"missing refresh", Operation::Login, {send(json_reply(R"({"access":"a"})"))}, Error{DECODE}},
        {"access twice",
         Operation::Login,
         {send(json_reply(R"({"access":"a","access":"b","refresh":"r"})"))},
         Error{DECODE}},
        {"access as a number", Operation::Login, {send(json_reply(R"({"access":5,"refresh":"r"})"))}, Error{DECODE}},
        {"empty body", Operation::Login, {send(json_reply(""))}, Error{DECODE}},
        {"member names match case",
         Operation::Login,
         {send(json_reply(R"({"Access":"a","refresh":"r"})"))},
         Error{DECODE}},
        {"trailing content", Operation::Login, {send(json_reply(R"({"access":"a","refresh":"r"} x)"))}, Error{DECODE}},
        {"byte-order mark before the record",
         Operation::Login,
         {send(json_reply("\xEF\xBB\xBF"
                          R"({"access":"a","refresh":"r"})"))},
         Error{DECODE}},
        {"content-type is not examined",
         Operation::Latest,
         {send(reply("200 OK", "Content-Type: text/html; charset=utf-16\r\n", R"({"version":"v"})"))},
         "v"s},
        {"version unchanged",
         Operation::Latest,
         {send(json_reply(R"( {"version":" 1.2.3-beta "} )"))},
         " 1.2.3-beta "s},
        {"version array form", Operation::Latest, {send(json_reply(R"(["0.9"])"))}, "0.9"s},
        {"version of another type", Operation::Latest, {send(json_reply(R"({"version":1.2})"))}, Error{DECODE}},
        // Framing.
        {"chunked record",
         Operation::Login,
         {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"acc\r\n"
               "18\r\ness\":\"a\",\"refresh\":\"r\"}\r\n0\r\n\r\n")},
         "a|r"s},
        {"body delimited by the close",
         Operation::Latest,
         {send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"version\":\"c\"}")},
         "c"s},
        {"record cut short of its length",
         Operation::Login,
         {send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"access\":\"a\",")},
         Error{BODY_READ}},
        {"chunked record without its last chunk",
         Operation::Latest,
         {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"ve\r\n")},
         Error{BODY_READ}},
        {"refused reply whose body breaks reads as empty text",
         Operation::Login,
         {send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\nbad")},
         Error{"server returned 401 Unauthorized: "}},
        {"closed before any reply", Operation::Login, {}, Error{SEND}},
        {"reset before any reply", Operation::Latest, {reset()}, Error{SEND}},
        {"closed in the middle of the head", Operation::Latest, {send("HTTP/1.1 200 OK\r\nContent-Le")}, Error{SEND}},
        {"garbage instead of a reply", Operation::Login, {send("hello there\r\n\r\n")}, Error{SEND}},
        // Charsets of refused replies.
        {"UTF-16LE byte-order mark",
         Operation::Login,
         {send(reply("400 Bad Request", "Content-Type: text/plain\r\n",
                     "\xFF\xFE"
                     "b\0a\0d\0 \0\xE9\0"s))},
         Error{"server returned 400 Bad Request: bad \xC3\xA9"}},
        {"UTF-16BE byte-order mark beats the declared charset",
         Operation::Login,
         {send(reply("400 Bad Request", "Content-Type: text/plain; charset=windows-1252\r\n",
                     "\xFE\xFF\0n\0o\x20\xAC"s))},
         Error{"server returned 400 Bad Request: no\xE2\x82\xAC"}},
        {"UTF-8 byte-order mark is dropped",
         Operation::Latest,
         {send(reply("500 Internal Server Error", "Content-Type: text/plain; charset=koi8-r\r\n",
                     "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9"))},
         Error{"server returned 500 Internal Server Error: \xC3\xA9t\xC3\xA9"}},
        {"windows-1252",
         Operation::Login,
         {send(reply("403 Forbidden", "Content-Type: text/plain; charset=windows-1252\r\n", "caf\xE9 \x80"))},
         Error{"server returned 403 Forbidden: caf\xC3\xA9 \xE2\x82\xAC"}},
        {"iso-8859-16, which has no converter of its own elsewhere",
         Operation::Login,
         {send(reply("400 Bad Request", "Content-Type: text/plain; charset=iso-8859-16\r\n", "Zi\xBA"))},
         Error{"server returned 400 Bad Request: Zi\xC8\x99"}},
        {"gbk label reads gb18030's four-byte forms",
         Operation::Login,
         {send(reply("400 Bad Request", "Content-Type: text/plain; charset=gbk\r\n", "\x81\x30\x81\x30"))},
         Error{"server returned 400 Bad Request: \xC2\x80"}},
        {"Shift_JIS byte 80",
         Operation::Login,
         {send(reply("400 Bad Request", "Content-Type: text/plain; charset=shift_jis\r\n", "\x80"))},
         Error{"server returned 400 Bad Request: \xC2\x80"}},
        {"label with odd case and whitespace, quoted",
         Operation::Login,
         {send(reply("403 Forbidden", "Content-Type: text/plain;CharSet=\" LaTiN1\t\"\r\n", "\xE9"))},
         Error{"server returned 403 Forbidden: \xC3\xA9"}},
        {"unknown label reads as UTF-8",
         Operation::Login,
         {send(reply("403 Forbidden", "Content-Type: text/plain; charset=klingon\r\n", "\xC3\xA9\xE9"))},
         Error{"server returned 403 Forbidden: \xC3\xA9\xEF\xBF\xBD"}},
        {"content-type with non-ASCII bytes reads as UTF-8",
         Operation::Login,
         {send(reply("403 Forbidden", "Content-Type: text/plain; charset=windows-1252; x=\xC3\xA9\r\n", "\xC3\xA9"))},
         Error{"server returned 403 Forbidden: \xC3\xA9"}},
        {"content-type that is no media type reads as UTF-8",
         Operation::Login,
         {send(reply("403 Forbidden", "Content-Type: charset=windows-1252\r\n", "\xC3\xA9"))},
         Error{"server returned 403 Forbidden: \xC3\xA9"}},
        {"malformed UTF-8 becomes U+FFFD",
         Operation::Latest,
         {send(reply("502 Bad Gateway", "",
                     "a\xFF"
                     "b\xE2\x82"))},
         Error{"server returned 502 Bad Gateway: a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD"}},
        {"utf-16 label without a byte-order mark is little-endian",
         Operation::Latest,
         {send(reply("503 Service Unavailable", "Content-Type: text/plain; charset=utf-16\r\n", "o\0k\0"s))},
         Error{"server returned 503 Service Unavailable: ok"}},
        {"replacement label",
         Operation::Latest,
         {send(reply("503 Service Unavailable", "Content-Type: text/plain; charset=iso-2022-kr\r\n", "abc"))},
         Error{"server returned 503 Service Unavailable: \xEF\xBF\xBD"}},
        // Downloads.
        {"download body streamed",
         Operation::Download,
         {send(reply("200 OK", "", "PK\x03\x04 archive"))},
         "PK\x03\x04 archive"s},
        {"download refused",
         Operation::Download,
         {send(reply("401 Unauthorized", "Content-Type: text/plain; charset=utf-8\r\n", "token expired"))},
         Error{"server returned 401 Unauthorized: token expired"}},
        {"download cut short of its length",
         Operation::Download,
         {send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nPK\x03\x04")},
         Error{BODY_READ}},
        {"download reset in the middle",
         Operation::Download,
         {send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nPK"), reset()},
         Error{BODY_READ}},
        {"chunked download with a malformed chunk",
         Operation::Download,
         {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nPK\r\nzz\r\n")},
         Error{BODY_READ}},
        {"chunked download",
         Operation::Download,
         {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nPK\r\n3\r\nabc\r\n0\r\n\r\n")},
         "PKabc"s},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server;
        server.add(c.script);
        auto result = perform(runtime, c.operation, server_at(server));
        if (auto const* expected_error = std::get_if<Error>(&c.expected)) {
            std::string expected = expected_error->text;
            if (expected == SEND)
                expected = api_client::with_url(SEND, server.base_url() + request_path(c.operation));
            ASSERT_TRUE(std::holds_alternative<Error>(result)) << std::get<std::string>(result);
            EXPECT_EQ(std::get<Error>(result).text, expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<Error>(result).text;
            EXPECT_EQ(std::get<std::string>(result), std::get<std::string>(c.expected));
        }
    }
}

// The wire never hands the rule a 199 as a final status (the replies' table above), so its
// lower boundary is pinned here as well.
TEST(StatusRule, SuccessIsExactlyTheStatuses200To299) {
    struct Case {
        long status;
        bool success;
    };
    Case const cases[] = {{101, false}, {199, false}, {200, true}, {299, true}, {300, false}, {304, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(api_client::is_success_status(c.status), c.success);
    }
}

// --- Redirects -------------------------------------------------------------------------------

std::string redirect(int status, std::string_view reason, std::string const& location) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason} + "\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
}

std::string first_line(std::string const& request) {
    return request.substr(0, request.find("\r\n"));
}

bool has_header(std::string const& request, std::string_view name) {
    std::string lowered = request.substr(0, request.find("\r\n\r\n") + 2);
    for (auto& c : lowered)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lowered.find("\r\n" + std::string{name} + ":") != std::string::npos;
}

TEST_F(ApiClient, SignInRedirectsTurnIntoGetOrKeepTheBodyByStatus) {
    struct Case {
        int status;
        std::string_view reason;
        std::string_view method;
        bool keeps_body;
    };
    Case const cases[] = {
        {301, "Moved Permanently", "GET", false},  {302, "Found", "GET", false},
        {303, "See Other", "GET", false},          {307, "Temporary Redirect", "POST", true},
        {308, "Permanent Redirect", "POST", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptServer server;
        server.add({send(redirect(c.status, c.reason, "/moved/login"))});
        server.add({send(json_reply(R"({"access":"a","refresh":"r"})"))});
        auto result = run(runtime, api_client::request_login(server_at(server), "u", "p"));
        ASSERT_TRUE(result) << result.error();
        server.stop();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(first_line(requests[1]), std::string{c.method} + " /moved/login HTTP/1.1");
        if (c.keeps_body) {
            EXPECT_EQ(body_of(requests[1]), R"({"password":"p","usernameOrEmail":"u"})");
            EXPECT_TRUE(has_header(requests[1], "content-type"));
        } else {
            EXPECT_EQ(body_of(requests[1]), "");
            EXPECT_FALSE(has_header(requests[1], "content-length"));
            EXPECT_FALSE(has_header(requests[1], "content-type"));
        }
    }
}

TEST_F(ApiClient, TenRedirectsAreFollowedAndTheEleventhFails) {
    {
        ScriptServer server;
        for (int i = 1; i <= 10; ++i)
            server.add({send(redirect(302, "Found", "/hop" + std::to_string(i)))});
        server.add({send(json_reply(R"({"version":"after ten"})"))});
        auto latest = run(runtime, api_client::request_latest_version(server_at(server), "t"));
        ASSERT_TRUE(latest) << latest.error();
        EXPECT_EQ(latest->version, "after ten");
    }
    {
        ScriptServer server;
        for (int i = 1; i <= 11; ++i)
            server.add({send(redirect(307, "Temporary Redirect", "/hop" + std::to_string(i)))});
        auto latest = run(runtime, api_client::request_latest_version(server_at(server), "t"));
        ASSERT_FALSE(latest);
        EXPECT_EQ(latest.error(), "error following redirect for url (" + server.base_url() + "/hop10)");
        server.stop();
        EXPECT_EQ(server.connections(), 11u);
    }
}

TEST_F(ApiClient, AuthorizationStaysWithTheHostItWasMeantFor) {
    ScriptServer server;
    auto port = std::to_string(server.port());
    // Same host and port: the header follows.
    server.add({send(redirect(302, "Found", "/same"))});
    server.add({send(json_reply(R"({"version":"1"})"))});
    // Another host name for the same loopback server: it must not.
    server.add({send(redirect(307, "Temporary Redirect", "http://localhost:" + port + "/other"))});
    server.add({send(reply("200 OK", "", "zip"))});
    auto latest = run(runtime, api_client::request_latest_version(server_at(server), "secret"));
    ASSERT_TRUE(latest) << latest.error();
    auto download = run(runtime, api_client::request_download(server_at(server), "secret"));
    ASSERT_TRUE(download) << download.error();
    ASSERT_TRUE(run(runtime, read_all(std::move(*download))));
    server.stop();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(has_header(requests[1], "authorization"));
    EXPECT_EQ(first_line(requests[3]), "GET /other HTTP/1.1");
    EXPECT_FALSE(has_header(requests[3], "authorization"));
    EXPECT_EQ(requests[3].find("secret"), std::string::npos);
}

TEST_F(ApiClient, AuthorizationIsNotSentToAnotherPort) {
    ScriptServer first;
    ScriptServer second;
    first.add({send(redirect(308, "Permanent Redirect", second.base_url() + "/latest"))});
    second.add({send(json_reply(R"({"version":"elsewhere"})"))});
    auto latest = run(runtime, api_client::request_latest_version(server_at(first), "secret"));
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ(latest->version, "elsewhere");
    second.stop();
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0],
              "GET /latest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(second.port()) + "\r\nAccept: */*\r\n\r\n");
}

// --- Streaming -------------------------------------------------------------------------------

TEST_F(ApiClient, DownloadHandsOverEachPieceBeforeTheRestHasArrived) {
    ScriptServer server;
    server.add({send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfirst"), hold(), send("last")});
    auto download = run(runtime, api_client::request_download(server_at(server), "t"));
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(download->content_length(), std::optional<std::uint64_t>{9});
    // The server sends the rest only after the test releases it, so this piece proves the body
    // is handed over as it comes.
    auto first = run(runtime, download->next_chunk());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text_of(*first), "first");
    server.release();
    auto last = run(runtime, download->next_chunk());
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(text_of(*last), "last");
    auto end = run(runtime, download->next_chunk());
    ASSERT_TRUE(end) << end.error();
    EXPECT_TRUE(end->empty());
}

TEST_F(ApiClient, DownloadGathersTheNextPieceIntoTheMemoryHandedBack) {
    ScriptServer server;
    server.add({send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfirst"), hold(), send("last")});
    auto download = run(runtime, api_client::request_download(server_at(server), "t"));
    ASSERT_TRUE(download) << download.error();
    auto first = run(runtime, download->next_chunk());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text_of(*first), "first");
    std::byte const* const memory = first->data();
    server.release();
    // A piece the reader is done with comes back; the next piece must not be a fresh allocation.
    auto last = run(runtime, download->next_chunk(std::move(*first)));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(text_of(*last), "last");
    EXPECT_EQ(last->data(), memory);
}

TEST_F(ApiClient, DownloadReturnsOnceTheHeadIsInWithoutWaitingForTheBody) {
    ScriptServer server;
    server.add({send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), hold(), send("3\r\nabc\r\n0\r\n\r\n")});
    auto download = run(runtime, api_client::request_download(server_at(server), "t"));
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(download->content_length(), std::nullopt);
    server.release();
    auto body = run(runtime, read_all(std::move(*download)));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "abc");
}

TEST_F(ApiClient, DownloadCutShortOfItsLengthFailsAfterTheBytesItGot) {
    ScriptServer server;
    server.add({send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"), hold()});
    auto download = run(runtime, api_client::request_download(server_at(server), "t"));
    ASSERT_TRUE(download) << download.error();
    auto piece = run(runtime, download->next_chunk());
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_EQ(text_of(*piece), "abcd");
    server.release();
    auto cut = run(runtime, download->next_chunk());
    ASSERT_FALSE(cut) << "a short body must never read as a complete one";
    EXPECT_EQ(cut.error(), api_client::BODY_READ_FAILED);
}

TEST_F(ApiClient, LargeDownloadArrivesWholeThroughPausedTransfers) {
    // Far more than curl and the socket buffers hold, read by a consumer that takes one piece
    // at a time: every byte must arrive once and in order.
    std::string body;
    for (int i = 0; body.size() < (8u << 20); ++i)
        body += std::to_string(i) + ",";
    ScriptServer server;
    server.add({send(reply("200 OK", "", body))});
    auto download = run(runtime, api_client::request_download(server_at(server), "t"));
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(download->content_length(), std::optional<std::uint64_t>{body.size()});
    auto received = run(runtime, read_all(std::move(*download)));
    ASSERT_TRUE(received) << received.error();
    EXPECT_TRUE(*received == body);
}

TEST_F(ApiClient, DroppingAnOpenDownloadClosesItsConnection) {
    ScriptServer server;
    server.add({send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"), hold()});
    server.add({send(json_reply(R"({"version":"next"})"))});
    {
        auto download = run(runtime, api_client::request_download(server_at(server), "t"));
        ASSERT_TRUE(download) << download.error();
    }
    server.release();
    auto latest = run(runtime, api_client::request_latest_version(server_at(server), "t"));
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ(latest->version, "next");
    server.stop();
    EXPECT_EQ(server.closed_by_client(), (std::vector<bool>{true, true}));
}

// --- Time-outs (with short limits; the shipped ones are in DEFAULT_LIMITS) -------------------

api_client::TransferLimits const SHORT_LIMITS{std::chrono::seconds{5}, std::chrono::milliseconds{300}, 1024,
                                              std::chrono::seconds{2}};

TEST_F(ApiClient, SilentServerBeforeTheHeadIsASendFailure) {
    ScriptServer server;
    server.add({hold()});
    api_client::HttpRequest request{server.base_url() + "/client/latest", std::nullopt, {}};
    auto result = run(runtime, api_client::fetch_whole(request, SHORT_LIMITS));
    server.release();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (" + server.base_url() + "/client/latest)");
}

// The connect time-out is curl's own, run on the timer curl asks for; the silence timer and the
// deadline are set far beyond it here, so only that timer can end this request in time.
TEST_F(ApiClient, ConnectionNeverAcceptedEndsAtTheConnectTimeOut) {
    using namespace std::chrono_literals;
    test_support::sockets::Library library;
    std::uint16_t port = 0;
    std::vector<test_support::sockets::Socket> held;
    auto const listener = test_support::sockets::listen_with_full_queue(port, held);
    if (listener == test_support::sockets::NONE)
        GTEST_SKIP() << "this system refuses a connection to a full queue at once";
    api_client::TransferLimits const limits{300ms, 60s, 1024, 60s};
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/client/latest";
    auto const started = std::chrono::steady_clock::now();
    auto result = run(runtime, api_client::fetch_whole({url, std::nullopt, {}}, limits));
    auto const waited = std::chrono::steady_clock::now() - started;
    for (auto const socket : held)
        test_support::sockets::close(socket);
    test_support::sockets::close(listener);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (" + url + ")");
    EXPECT_LT(waited, 30s);
}

TEST_F(ApiClient, SilentServerInsideTheBodyTimesOut) {
    ScriptServer server;
    server.add({send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"), hold()});
    api_client::HttpRequest request{server.base_url() + "/client/download?platform=windows", std::nullopt, {}};
    auto download = run(runtime, api_client::fetch_streamed(request, SHORT_LIMITS));
    ASSERT_TRUE(download) << download.error();
    auto first = run(runtime, download->next_chunk());
    ASSERT_TRUE(first) << first.error();
    auto silent = run(runtime, download->next_chunk());
    server.release();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), api_client::BODY_TIMED_OUT);
}

TEST_F(ApiClient, OversizedRecordBodyIsADecodeFailure) {
    ScriptServer server;
    server.add({send(json_reply(R"({"version":")" + std::string(2000, 'x') + "\"}"))});
    api_client::HttpRequest request{server.base_url() + "/client/latest", std::nullopt, {}};
    auto result = run(runtime, api_client::fetch_whole(request, SHORT_LIMITS));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->head.status, 200);
    ASSERT_FALSE(result->body);
    EXPECT_EQ(result->body.error(), api_client::DECODE_FAILED);
}

// A server that sends one byte every 20 s never trips the silence timer; the sign-in and the
// version check once waited for it for ever. Whatever is read whole has a deadline; the body of a
// download, which may rightly take hours, has not.
TEST_F(ApiClient, TricklingServerMeetsTheDeadlineOfWhatIsReadWhole) {
    using namespace std::chrono_literals;
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
    std::string const refused_head = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 200\r\n\r\n";
    std::string const body(200, ' ');
    struct Case {
        std::string_view label;
        Script script;
        std::string_view path;
        std::string expected; // the request's failure, or the body's when the head arrived
    };
    Case const cases[] = {
        {"a head that never ends", {trickle(head + body, 50ms)}, "/auth/login", ""},
        {"a record body that never ends",
         {send(head), trickle(body, 50ms)},
         "/client/latest",
         std::string{api_client::BODY_TIMED_OUT}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptServer server;
        server.add(c.script);
        std::string const url = server.base_url() + std::string{c.path};
        auto result = run(runtime, api_client::fetch_whole({url, std::nullopt, {}}, SHORT_LIMITS));
        if (c.expected.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "error sending request for url (" + url + ")");
        } else {
            ASSERT_TRUE(result) << result.error();
            ASSERT_FALSE(result->body);
            EXPECT_EQ(result->body.error(), c.expected);
        }
        server.stop();
    }

    // A refused download's body is read whole for its text: past the deadline the text is empty.
    ScriptServer refusing;
    refusing.add({send(refused_head), trickle(body, 50ms)});
    auto refused =
        run(runtime, api_client::fetch_streamed(
                         {refusing.base_url() + "/client/download?platform=windows", std::nullopt, {}}, SHORT_LIMITS));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "server returned 401 Unauthorized: ");
    refusing.stop();

    // A download's body trickles past the deadline and still arrives whole.
    ScriptServer downloading;
    std::string const slow_body(60, 'd');
    downloading.add({send("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n"), trickle(slow_body, 50ms)});
    auto download = run(
        runtime, api_client::fetch_streamed(
                     {downloading.base_url() + "/client/download?platform=windows", std::nullopt, {}}, SHORT_LIMITS));
    ASSERT_TRUE(download) << download.error();
    std::string received;
    for (;;) {
        auto chunk = run(runtime, download->next_chunk());
        ASSERT_TRUE(chunk) << chunk.error();
        if (chunk->empty())
            break;
        received.append(reinterpret_cast<char const*>(chunk->data()), chunk->size());
    }
    EXPECT_EQ(received, slow_body);
}

TEST(ApiClientLimits, ShippedTimeOutsAreGenerousButFinite) {
    EXPECT_EQ(api_client::DEFAULT_LIMITS.connect_timeout, std::chrono::seconds{10});
    EXPECT_EQ(api_client::DEFAULT_LIMITS.idle_timeout, std::chrono::seconds{30});
    EXPECT_EQ(api_client::DEFAULT_LIMITS.whole_deadline, std::chrono::seconds{60});
}

// --- server_error_text -----------------------------------------------------------------------

TEST(ServerErrorText, EveryReasonPhraseOfTheTable) {
    struct Case {
        long status;
        std::string_view text;
    };
    Case const cases[] = {
        {100, "100 Continue"},
        {101, "101 Switching Protocols"},
        {102, "102 Processing"},
        {103, "103 Early Hints"},
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {203, "203 Non Authoritative Information"},
        {204, "204 No Content"},
        {205, "205 Reset Content"},
        {206, "206 Partial Content"},
        {207, "207 Multi-Status"},
        {208, "208 Already Reported"},
        {226, "226 IM Used"},
        {300, "300 Multiple Choices"},
        {301, "301 Moved Permanently"},
        {302, "302 Found"},
        {303, "303 See Other"},
        {304, "304 Not Modified"},
        {305, "305 Use Proxy"},
        {307, "307 Temporary Redirect"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {402, "402 Payment Required"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {405, "405 Method Not Allowed"},
        {406, "406 Not Acceptable"},
        {407, "407 Proxy Authentication Required"},
        {408, "408 Request Timeout"},
        {409, "409 Conflict"},
        {410, "410 Gone"},
        {411, "411 Length Required"},
        {412, "412 Precondition Failed"},
        {413, "413 Payload Too Large"},
        {414, "414 URI Too Long"},
        {415, "415 Unsupported Media Type"},
        {416, "416 Range Not Satisfiable"},
        {417, "417 Expectation Failed"},
        {418, "418 I'm a teapot"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Entity"},
        {423, "423 Locked"},
        {424, "424 Failed Dependency"},
        {425, "425 Too Early"},
        {426, "426 Upgrade Required"},
        {428, "428 Precondition Required"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {501, "501 Not Implemented"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {504, "504 Gateway Timeout"},
        {505, "505 HTTP Version Not Supported"},
        {506, "506 Variant Also Negotiates"},
        {507, "507 Insufficient Storage"},
        {508, "508 Loop Detected"},
        {510, "510 Not Extended"},
        {511, "511 Network Authentication Required"},
        // Codes with no phrase.
        {104, "104 <unknown status code>"},
        {209, "209 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {419, "419 <unknown status code>"},
        {420, "420 <unknown status code>"},
        {427, "427 <unknown status code>"},
        {430, "430 <unknown status code>"},
        {499, "499 <unknown status code>"},
        {509, "509 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(api_client::server_error_text(c.status, std::nullopt, "x"),
                  "server returned " + std::string{c.text} + ": x");
    }
}

} // namespace

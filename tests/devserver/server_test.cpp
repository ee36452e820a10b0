/*
 * Drives a running devserver over TCP and checks what comes back for sign-in, version and download
 * requests, forced faults, live updates and the request log. A fixture writes a tiny build into a
 * temporary folder, creates the server from settings a test may adjust, and runs it on a second
 * thread until teardown. Most tests send raw HTTP text and inspect the parsed reply, while those
 * about stalls, missing heads or shared connections look at the received bytes. Faults arrive
 * through the settings before the start or through `/__control`, which a test has to switch on.
 * Archive checks need the `unzip` command.
 */
#include "devserver/server.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

namespace {

using namespace devserver;
using nlohmann::json;
using test::get_request;
using test::parse_reply;
using test::post_request;
using test::round_trip;
using test::TemporaryFolder;

// This is 47 bytes long, and the request log test spells out that number as the expected
// content-length, so a change here must be made there too.
constexpr std::string_view SIGN_IN_BODY = R"({"password":"ember","usernameOrEmail":"player"})";
constexpr std::string_view EXE_BYTES = "#!/bin/sh\necho stand-in\n";

// A server on an ephemeral port serving a small build made by the test.
class DevServer : public ::testing::Test {
protected:
    void SetUp() override {
        m_build = m_folder.path() / "build";
        test::write_bytes(m_build / "Mistvale.exe", EXE_BYTES);
        // Set explicitly because the download test looks for the owner's execute bit after
        // extraction, and a freshly written file would normally lack it.
        std::filesystem::permissions(m_build / "Mistvale.exe", std::filesystem::perms{0755});
        test::write_bytes(m_build / "data" / "level1.bin", std::string(5000, 'L'));
        test::write_bytes(m_build / "readme.txt", "read me\n");
    }

    // gtest calls this even when a failed ASSERT ended the test body early, so the thread still
    // gets joined; destroying a joinable std::thread would terminate the process.
    void TearDown() override { stop(); }

    // Lets `adjust` change the settings before they are moved into the server; an empty `adjust`
    // leaves the defaults. The return type has to stay void, because ASSERT_TRUE leaves the
    // function with a bare return.
    void start(std::function<void(Settings&, ServerOptions&)> const& adjust = {}) {
        Settings settings;
        settings.accounts = demo_accounts();
        settings.version = "1.0.0";
        settings.build_dir = m_build;
        ServerOptions options;
        // Port 0 asks the system for a free port, so parallel runs do not collide. The number
        // actually bound is read back from the server below.
        options.port = 0;
        if (adjust)
            adjust(settings, options);
        auto server = Server::create(std::move(settings), options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_port = m_server->port();
        // The thread starts last, once `m_server` and `m_port` are set. The lambda reaches the
        // server through `this`, so `m_server` must not be replaced or reset before the join.
        m_thread = std::thread{[this] { m_server->run(); }};
    }

    // Ends the run loop, waits for the thread, then destroys the server; resetting first would
    // free the object while `run()` still uses it. When `start()` was not called or failed,
    // `m_server` is null and there is no thread to join. The reset also makes a second call do
    // nothing.
    void stop() {
        if (m_server) {
            m_server->stop();
            m_thread.join();
            m_server.reset();
        }
    }

    // Fits requests after which the server closes the connection; stall and keep-alive tests call
    // `round_trip` themselves. A reply without a full head is recorded as a failure and returned
    // as an empty Reply, so the test can go on.
    test::Reply request(std::string const& bytes) {
        auto const received = round_trip(m_port, bytes);
        EXPECT_TRUE(received.closed) << "the server kept a connection:close request open";
        auto reply = parse_reply(received.bytes);
        EXPECT_TRUE(reply) << "no complete reply head in: " << received.bytes;
        return reply ? *reply : test::Reply{};
    }

    // Needs `options.control` switched on, since the endpoint answers 404 otherwise. The `false`
    // turns off parse exceptions, so a broken body gives a discarded value instead of a throw.
    json control(std::string_view update) {
        auto const reply = request(post_request("/__control", update));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    // Gives the access token, or an empty string if the reply holds none. It returns a value and
    // so cannot use ASSERT, which is why a bad status is reported with EXPECT.
    std::string sign_in() {
        auto const reply = request(post_request("/auth/login", SIGN_IN_BODY));
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto const tokens = json::parse(reply.body, nullptr, false);
        return tokens.is_object() && tokens.contains("access") ? tokens["access"].get<std::string>() : std::string{};
    }

    // TearDown stops the server before members are destroyed, so this folder outlives the server
    // that reads from it.
    TemporaryFolder m_folder;
    std::filesystem::path m_build;
    std::unique_ptr<Server> m_server;
    std::thread m_thread;
    std::uint16_t m_port = 0;
};

TEST_F(DevServer, SignInIssuesFreshTokensForUserNameEmailAndArrayForm) {
    start();
    std::string_view const bodies[] = {
        R"({"password":"ember","usernameOrEmail":"player"})",
        R"({"usernameOrEmail":"player@example.com","password":"ember"})",
        R"(["ember","player"])",
        R"({"password":"ember","usernameOrEmail":"player","remember":true})",
    };
    // Shared by the whole loop and by both token kinds, so four sign-ins must yield eight distinct
    // strings. A refresh token equal to an earlier access token fails too.
    std::set<std::string> seen;
    for (auto const body : bodies) {
        SCOPED_TRACE(body);
        auto const reply = request(post_request("/auth/login", body));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        auto const tokens = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(tokens.is_object()) << reply.body;
        ASSERT_EQ(tokens.size(), 2u);
        auto const access = tokens.value("access", "");
        auto const refresh = tokens.value("refresh", "");
        // 32 random bytes in unpadded base64url.
        EXPECT_EQ(access.size(), 43u);
        // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, hence 43 characters.
        EXPECT_EQ(refresh.size(), 43u);
        EXPECT_TRUE(seen.insert(access).second) << "an access token was issued twice";
        EXPECT_TRUE(seen.insert(refresh).second) << "a refresh token was issued twice";
    }
}

TEST_F(DevServer, WrongCredentialsGet401WithBadCredentialsText) {
    start();
    // Names and passwords are compared exactly, so letter case and a leading space count. The
    // array form puts the password first, which makes the swapped pair a well-formed sign-in with
    // wrong values. Empty strings also have the right shape and get 401, not 400.
    std::string_view const bodies[] = {
        R"({"password":"Ember","usernameOrEmail":"player"})",
        R"({"password":"ember","usernameOrEmail":"Player"})",
        R"({"password":"ember","usernameOrEmail":" player"})",
        R"({"password":"ember","usernameOrEmail":"nobody"})",
        R"({"password":"","usernameOrEmail":""})",
        R"(["player","ember"])",
    };
    for (auto const body : bodies) {
        SCOPED_TRACE(body);
        auto const reply = request(post_request("/auth/login", body));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, "bad credentials");
    }
}

TEST_F(DevServer, MalformedSignInBodyGets400NotASignIn) {
    start();
    // Shape separates these from wrong credentials: a missing member, a number in place of a
    // string, an array with one or three items, or no JSON at all.
    std::string_view const bodies[] = {"",
                                       "{}",
                                       "not json",
                                       R"({"password":1,"usernameOrEmail":"player"})",
                                       R"(["ember"])",
                                       R"(["ember","player","x"])",
                                       R"({"password":"ember"})"};
    for (auto const body : bodies) {
        SCOPED_TRACE(body);
        auto const reply = request(post_request("/auth/login", body));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, INVALID_SIGN_IN);
    }
}

TEST_F(DevServer, LatestAndDownloadAcceptOnlyAnIssuedAccessTokenAsBearer) {
    start();
    auto const reply = request(post_request("/auth/login", SIGN_IN_BODY));
    auto const tokens = json::parse(reply.body);
    auto const access = tokens["access"].get<std::string>();
    auto const refresh = tokens["refresh"].get<std::string>();

    struct Case {
        std::string_view name;
        std::string request;
    };
    // The scheme must match in its exact case and the token as a whole, so one extra character is
    // enough for a refusal. Two authorization fields are refused even though both carry a valid
    // token.
    Case const refused[] = {
        {"no authorization", get_request("/client/latest")},
        {"unknown token", get_request("/client/latest", "Bearer not-a-token")},
        {"refresh token", get_request("/client/latest", "Bearer " + refresh)},
        {"scheme in other case", get_request("/client/latest", "bearer " + access)},
        {"token without scheme", get_request("/client/latest", access)},
        {"token with extra text", get_request("/client/latest", "Bearer " + access + "x")},
        {"two authorization fields", "GET /client/latest HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + access +
                                         "\r\nauthorization: Bearer " + access + "\r\nconnection: close\r\n\r\n"},
        {"download without token", get_request("/client/download?platform=windows")},
        {"download with refresh token", get_request("/client/download?platform=windows", "Bearer " + refresh)},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.name);
        auto const answer = request(c.request);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(answer.body, INVALID_ACCESS_TOKEN);
    }

    // The same access token succeeds after the refusals, so the cases built from it failed for
    // their form and not because the token was bad.
    auto const latest = request(get_request("/client/latest", "Bearer " + access));
    EXPECT_EQ(latest.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(latest.header("content-type"), "application/json");
    EXPECT_EQ(latest.body, R"({"version":"1.0.0"})");
}

TEST_F(DevServer, DownloadServesTheBuildAsZipWithLengthAndExecuteBit) {
    start();
    auto const token = sign_in();
    auto const reply = request(get_request("/client/download?platform=windows", "Bearer " + token));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.header("content-type"), "application/zip");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    // `header` gives nullopt for an absent field; a reply with a declared length must not be
    // chunked as well.
    EXPECT_EQ(reply.header("transfer-encoding"), std::nullopt);

    auto const archive = m_folder.path() / "download.zip";
    test::write_bytes(archive, reply.body);
    // `-t` makes unzip verify the checksum of each entry without writing files. The extraction
    // that follows is an ASSERT because the reads after it need its output.
    EXPECT_EQ(test::run_shell("unzip -tqq '" + archive.string() + "'"), 0);
    auto const out = m_folder.path() / "out";
    ASSERT_EQ(test::run_shell("unzip -qq '" + archive.string() + "' -d '" + out.string() + "'"), 0);
    EXPECT_EQ(test::read_bytes(out / "Mistvale.exe"), EXE_BYTES);
    EXPECT_EQ(test::read_bytes(out / "data" / "level1.bin"), std::string(5000, 'L'));
    EXPECT_EQ(test::read_bytes(out / "readme.txt"), "read me\n");
    // The `struct` keyword is needed because a function named `stat` hides the type. unzip
    // restores the mode recorded in the archive, so the bit shows that the server stored the 0755
    // set in SetUp.
    struct stat status {};
    ASSERT_EQ(::stat((out / "Mistvale.exe").c_str(), &status), 0);
    EXPECT_NE(status.st_mode & S_IXUSR, 0u) << "the game would not start on Linux";
}

TEST_F(DevServer, DownloadReflectsBuildFolderAndCompressionChanges) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    auto const token = sign_in();
    // The method of the first entry (Mistvale.exe) sits at offset 8 of the archive's first local header.
    auto const listing = [&] {
        // Downloads afresh on each call, so the result reflects the folder and settings of that
        // moment.
        auto const reply = request(get_request("/client/download?platform=windows", "Bearer " + token));
        auto const archive = m_folder.path() / "download.zip";
        test::write_bytes(archive, reply.body);
        auto const names = m_folder.path() / "names.txt";
        EXPECT_EQ(test::run_shell("unzip -Z1 '" + archive.string() + "' > '" + names.string() + "'"), 0);
        // The method is a two-byte little-endian number, 8 for deflate and 0 for stored. The size
        // check keeps `substr` from throwing on a very short reply, which then shows as `?`. The
        // deflate literal needs its explicit length because the NUL would otherwise end it.
        std::string const method = reply.body.size() > 10 ? reply.body.substr(8, 2) : "";
        return (method == std::string("\x08\0", 2) ? "deflate\n"
                : method == std::string(2, '\0')   ? "stored\n"
                                                   : "?\n") +
               test::read_bytes(names);
    };
    // Names are expected in byte order, so `M` (77) precedes `d` (100), and a folder has its own
    // entry ahead of its contents.
    EXPECT_EQ(listing(), "deflate\nMistvale.exe\ndata/\ndata/level1.bin\nreadme.txt\n");
    // The server is not told about this file; it must turn up because the next download reads the
    // folder again. The control update changes the compression alone.
    test::write_bytes(m_build / "data" / "level2.bin", "two");
    control(R"({"compression":"stored"})");
    EXPECT_EQ(listing(), "stored\nMistvale.exe\ndata/\ndata/level1.bin\ndata/level2.bin\nreadme.txt\n");
}

TEST_F(DevServer, DownloadRefusesOtherPlatformsAndUnknownPathsAndMethods) {
    start();
    auto const bearer = "Bearer " + sign_in();
    struct Case {
        std::string request;
        int status;
        std::string_view body;
    };
    // The POST to `/client/latest` carries no token and still gets 405, so the method is judged
    // before the token. `/__control` is 404 because this server started without the control
    // option. The GARBAGE request has no connection field, yet `request()` expects the server to
    // close after the 400.
    Case const cases[] = {
        {get_request("/client/download?platform=linux", bearer), 400, UNSUPPORTED_PLATFORM},
        {get_request("/client/download", bearer), 400, UNSUPPORTED_PLATFORM},
        {get_request("/client/versions", bearer), 404, "not found"},
        {get_request("/__control"), 404, "not found"},
        {get_request("/auth/login"), 405, "method not allowed"},
        {post_request("/client/latest", "{}"), 405, "method not allowed"},
        {"GARBAGE\r\n\r\n", 400, "malformed request line"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto const reply = request(c.request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(DevServer, MissingBuildFolderGives500WithTheReasonNotAnEmptyArchive) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    auto const token = sign_in();
    auto const absent = m_folder.path() / "no-such-build";
    // The update succeeds although the folder does not exist, since `control()` expects 200; the
    // path is judged when a download needs it. That has to happen before the head goes out,
    // because a status already sent cannot be changed.
    control(json{{"build_dir", absent.string()}}.dump());
    auto const reply = request(get_request("/client/download?platform=windows", "Bearer " + token));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.body, "the build folder " + absent.string() + " is not a folder");
}

TEST_F(DevServer, ForcedStatusSendsBodyBytesAndContentTypeExactly) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    struct Case {
        std::string_view fault;
        std::string_view status_line;
        // nullopt means that the reply must have no content-type field at all, which differs from
        // an empty value.
        std::optional<std::string> content_type;
        std::string body;
    };
    // `body_hex` allows bytes that are not valid text, such as nine bytes declared as UTF-16LE,
    // which end in half a code unit. The expected literal is split after `\xfe` because the
    // following `b` would be read as another hex digit, and its length is given because it
    // contains NULs.
    Case const cases[] = {
        {R"({"status":503,"body":"down for maintenance"})", "HTTP/1.1 503 Service Unavailable",
         "text/plain; charset=utf-8", "down for maintenance"},
        {R"({"status":401,"body_hex":"fffe62006100640021","content_type":"text/plain; charset=UTF-16LE"})",
         "HTTP/1.1 401 Unauthorized", "text/plain; charset=UTF-16LE",
         std::string("\xff\xfe"
                     "b\0a\0d\0!",
                     9)},
        {R"({"status":500,"body_hex":"e9","content_type":"Text/Plain ; Charset = \" windows-1252 \""})",
         "HTTP/1.1 500 Internal Server Error", R"(Text/Plain ; Charset = " windows-1252 ")", "\xe9"},
        {R"({"status":404,"body":"","content_type":null})", "HTTP/1.1 404 Not Found", std::nullopt, ""},
        {R"({"status":599,"body":"odd"})", "HTTP/1.1 599 Unknown", "text/plain; charset=utf-8", "odd"},
        {R"({"status":200,"body":"{\"version\":1}","content_type":"application/json"})", "HTTP/1.1 200 OK",
         "application/json", R"({"version":1})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fault);
        // An update replaces the endpoint's whole fault. The 404 case has a null content type, and
        // the 599 case after it names none yet gets the default, so nothing carries over and no
        // cleanup is needed between cases.
        control(R"({"faults":{"latest":)" + std::string{c.fault} + "}}");
        // No token: a forced status stands in for the whole reply, credentials included.
        auto const reply = request(get_request("/client/latest"));
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(DevServer, ForcedNotModifiedAndNoContentCarryNoBody) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    // HTTP allows no body on these two statuses. A client does not wait for one, so stray bytes
    // would be taken for the start of the next reply; the forced `body` must be dropped.
    for (auto const status : {204, 304}) {
        SCOPED_TRACE(status);
        control(R"({"faults":{"latest":{"status":)" + std::to_string(status) + R"(,"body":"ignored"}}})");
        auto const reply = request(get_request("/client/latest"));
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.header("content-length"), std::nullopt);
        EXPECT_EQ(reply.body, "");
    }
}

TEST_F(DevServer, ExtraHeadersFollowTheServersOwn) {
    start([](Settings& settings, ServerOptions&) {
        // Placed in the settings before the server starts, so the control endpoint can stay off.
        // `parse_fault` takes the same JSON form that a control update carries under an endpoint's
        // name.
        settings.faults[Endpoint::Latest] =
            *parse_fault(json::parse(R"({"status":302,"headers":[["location","/client/latest"],["x-a","1"]]})"));
    });
    auto const reply = request(get_request("/client/latest"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 302 Found");
    // The size is asserted first because the next lines index the list. The extra fields must sit
    // at 1 and 2, in the order the fault gives them.
    ASSERT_GE(reply.headers.size(), 3u);
    EXPECT_EQ(reply.headers[1], (std::pair<std::string, std::string>{"location", "/client/latest"}));
    EXPECT_EQ(reply.headers[2], (std::pair<std::string, std::string>{"x-a", "1"}));
}

TEST_F(DevServer, UndeclaredLengthEndsTheBodyByClosingTheConnection) {
    start([](Settings& settings, ServerOptions&) {
        // A fault without `status` changes how the normal reply is delivered and leaves its
        // content alone, so the archive below is still the real build.
        settings.faults[Endpoint::Download] = *parse_fault(json::parse(R"({"length":"none"})"));
    });
    auto const token = sign_in();
    auto const reply = request(get_request("/client/download?platform=windows", "Bearer " + token));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::nullopt);
    EXPECT_EQ(reply.header("transfer-encoding"), std::nullopt);
    // With neither a length nor chunks, the end of the connection is what marks the end of the
    // body, so the reply has to announce the close. A cut body would look the same to the client,
    // which is why unzip checks the archive afterwards.
    EXPECT_EQ(reply.header("connection"), "close");
    auto const archive = m_folder.path() / "download.zip";
    test::write_bytes(archive, reply.body);
    EXPECT_EQ(test::run_shell("unzip -tqq '" + archive.string() + "'"), 0) << "the close-delimited body was cut";
}

TEST_F(DevServer, ChunkPatternGivesOneChunkPerWriteAndRepeatsTheLastSize) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    struct Case {
        std::string_view pattern;
        std::size_t body_size;
        std::vector<std::size_t> sizes;
    };
    // Sizes are used in turn and the last one repeats until the body ends. For 400 bytes,
    // 100+200+50 leaves 50, sent as one more chunk; for 120, the second chunk has 20 left instead
    // of 200; for 20 with [7], 7+7 leaves 6.
    Case const cases[] = {
        {"[100,200,50]", 350, {100, 200, 50}},
        {"[100,200,50]", 400, {100, 200, 50, 50}},
        {"[100,200,50]", 120, {100, 20}},
        {"[7]", 20, {7, 7, 6}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.pattern} + " over " + std::to_string(c.body_size));
        std::string body;
        // A running alphabet makes lost, repeated or swapped chunks visible in the joined text,
        // and its letters need no escaping in the JSON below.
        for (std::size_t i = 0; i < c.body_size; ++i)
            body.push_back(static_cast<char>('a' + i % 26));
        control(R"({"faults":{"latest":{"status":200,"length":"chunked","body":")" + body + R"(","chunks":)" +
                std::string{c.pattern} + "}}}");
        auto const reply = request(get_request("/client/latest"));
        EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
        EXPECT_EQ(reply.header("content-length"), std::nullopt);
        auto const chunks = test::decode_chunks(reply.body);
        ASSERT_TRUE(chunks) << "broken chunk framing: " << reply.body;
        std::vector<std::size_t> sizes;
        std::string joined;
        for (auto const& chunk : *chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(joined, body);
    }
}

TEST_F(DevServer, CutAfterSendsExactlyThatManyBodyBytesUnderTheFullLength) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    auto const token = sign_in();
    // The uncut archive is the reference for the prefixes below, so repeated downloads of an
    // unchanged build must give identical bytes.
    auto const whole = request(get_request("/client/download?platform=windows", "Bearer " + token));
    ASSERT_GT(whole.body.size(), 300u);
    // With writes of 300 bytes, the cuts fall before the first byte, just after it, one short of
    // the end of the first write, and exactly on that end. The size assertion above makes sure
    // that even the last cut leaves something out.
    for (auto const cut : {std::size_t{0}, std::size_t{1}, std::size_t{299}, std::size_t{300}}) {
        SCOPED_TRACE(cut);
        control(R"({"faults":{"download":{"cut_after":)" + std::to_string(cut) + R"(,"chunks":[300]}}})");
        auto const reply = request(get_request("/client/download?platform=windows", "Bearer " + token));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-length"), std::to_string(whole.body.size()));
        EXPECT_EQ(reply.body, whole.body.substr(0, cut));
    }
}

TEST_F(DevServer, NoReplyClosesOrStallsBeforeTheStatusLine) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    control(R"({"faults":{"login":{"before_head":"close"}}})");
    // Calls `round_trip` directly because `request()` would report the missing head as a failure.
    auto const closed = round_trip(m_port, post_request("/auth/login", SIGN_IN_BODY));
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(closed.bytes, "");

    control(R"({"faults":{"login":{"before_head":"stall"}}})");
    // A stalled server neither sends nor closes, so the 300 ms limit ends the exchange and the
    // timeout is the expected result.
    auto const stalled = round_trip(m_port, post_request("/auth/login", SIGN_IN_BODY), std::chrono::milliseconds{300});
    EXPECT_TRUE(stalled.timed_out) << "the server closed a stalled connection";
    EXPECT_EQ(stalled.bytes, "");
}

TEST_F(DevServer, CutWithStallKeepsTheConnectionOpenAfterThePartialBody) {
    start([](Settings& settings, ServerOptions&) {
        // Ten bytes are declared and four sent, so a client that goes by content-length waits for
        // six more. `cut` selects the stall; without it, as in the cut test above, the connection
        // is closed.
        settings.faults[Endpoint::Latest] =
            *parse_fault(json::parse(R"({"status":200,"body":"0123456789","cut_after":4,"cut":"stall"})"));
    });
    auto const received = round_trip(m_port, get_request("/client/latest"), std::chrono::milliseconds{300});
    EXPECT_TRUE(received.timed_out);
    auto const reply = parse_reply(received.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("content-length"), "10");
    EXPECT_EQ(reply->body, "0123");
}

TEST_F(DevServer, FaultWithTimesWearsOffAfterThatManyReplies) {
    start([](Settings& settings, ServerOptions&) {
        // `times` counts replies, so the third sign-in gets normal handling from the same server
        // without another update.
        settings.faults[Endpoint::Login] = *parse_fault(json::parse(R"({"status":503,"times":2})"));
    });
    EXPECT_EQ(request(post_request("/auth/login", SIGN_IN_BODY)).status, 503);
    EXPECT_EQ(request(post_request("/auth/login", SIGN_IN_BODY)).status, 503);
    EXPECT_EQ(request(post_request("/auth/login", SIGN_IN_BODY)).status, 200);
}

TEST_F(DevServer, DelaysHoldTheHeadOrTheGapsBetweenWrites) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    struct Case {
        std::string_view fault;
        // Fifteen bytes in writes of 5 make three writes with two gaps, and 2 x 60 gives 120 ms.
        // The other case is a single pause of 150 ms before the head.
        std::chrono::milliseconds at_least;
    };
    // Lower bounds only: a server that skipped the pauses would answer at once, whatever the machine.
    Case const cases[] = {
        {R"({"status":200,"body":"abcdefghijklmno","chunks":[5],"delay_ms":60})", std::chrono::milliseconds{120}},
        {R"({"status":200,"body":"abcdefghijklmno","head_delay_ms":150})", std::chrono::milliseconds{150}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fault);
        control(R"({"faults":{"latest":)" + std::string{c.fault} + "}}");
        // Taken after the control update so that its round trip is not counted, and from
        // steady_clock, which a change of system time does not move.
        auto const started = std::chrono::steady_clock::now();
        auto const reply = request(get_request("/client/latest"));
        auto const elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(reply.body, "abcdefghijklmno");
        EXPECT_GE(elapsed, c.at_least);
    }
}

TEST_F(DevServer, KeepAliveAnswersSeveralRequestsOnOneConnection) {
    start();
    // Has no connection field, because HTTP/1.1 keeps a connection open by default. Both requests
    // go out together, so the server must use the content-length to find where the second begins.
    std::string const first =
        "POST /auth/login HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(SIGN_IN_BODY.size()) + "\r\n\r\n" +
        std::string{SIGN_IN_BODY};
    auto const received = round_trip(m_port, first + get_request("/client/latest"));
    EXPECT_TRUE(received.closed);
    auto const one = parse_reply(received.bytes);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(one->header("connection"), std::nullopt);
    // `one->body` holds whatever followed the first head, the second reply included. Skipping the
    // declared length of the first body leaves the second status line at the front.
    auto const length = std::stoul(one->header("content-length").value_or("0"));
    auto const two = parse_reply(one->body.substr(length));
    ASSERT_TRUE(two) << "the second request on the connection got no reply";
    // The earlier sign-in on this connection grants nothing by itself: a request without a token
    // still gets 401.
    EXPECT_EQ(two->status, 401);
    EXPECT_EQ(two->header("connection"), "close");
}

TEST_F(DevServer, ControlChangesVersionAndRevokesTokensAndRefusesBadUpdates) {
    start([](Settings&, ServerOptions& options) { options.control = true; });
    auto const token = sign_in();
    // The answer to an update shows the state after it, and a token issued earlier stays valid
    // when the version changes.
    auto const state = control(R"({"version":"2.0.0"})");
    EXPECT_EQ(state.value("version", ""), "2.0.0");
    EXPECT_EQ(request(get_request("/client/latest", "Bearer " + token)).body, R"({"version":"2.0.0"})");

    // A valid member stands beside an unknown one. The version must still read 2.0.0 afterwards,
    // so a refused update leaves no part of itself behind.
    auto const refused = request(post_request("/__control", R"({"version":"3.0.0","colour":"red"})"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "unknown setting `colour`");
    EXPECT_EQ(request(get_request("/client/latest", "Bearer " + token)).body, R"({"version":"2.0.0"})");

    // A string does not count as true: the update is refused, and the token keeps working until
    // the real boolean arrives below.
    auto const wrong_type = request(post_request("/__control", R"({"revoke_tokens":"yes"})"));
    EXPECT_EQ(wrong_type.status, 400);
    EXPECT_EQ(wrong_type.body, "`revoke_tokens` must be true or false");
    EXPECT_EQ(request(get_request("/client/latest", "Bearer " + token)).status, 200);

    control(R"({"revoke_tokens":true})");
    EXPECT_EQ(request(get_request("/client/latest", "Bearer " + token)).status, 401);
}

TEST_F(DevServer, RequestLogKeepsExactHeadersAndBodyInAnOwnerOnlyFile) {
    auto const log = m_folder.path() / "requests.jsonl";
    start([&](Settings&, ServerOptions& options) {
        options.log_file = log;
        options.control = true;
    });
    // Written by hand with mixed-case field names, since the log must keep their case and order as
    // received.
    std::string const sign_in_request = "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\naccept: */*\r\n"
                                        "content-type: application/json\r\ncontent-length: " +
                                        std::to_string(SIGN_IN_BODY.size()) + "\r\nConnection: close\r\n\r\n" +
                                        std::string{SIGN_IN_BODY};
    auto const tokens = json::parse(parse_reply(round_trip(m_port, sign_in_request).bytes)->body);
    auto const access = tokens["access"].get<std::string>();
    request(get_request("/client/download?platform=windows", "Bearer " + access));
    // These two bytes are not valid UTF-8 and cannot stand in a JSON string, so the log must fall
    // back to base64. The request is refused with 400 but still logged.
    request(post_request("/auth/login", "\xff\xfe"));
    request(post_request("/__control", R"({"version":"1.0.1"})"));

    struct stat status {};
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    // The log holds the password and a bearer token, so group and others must get no access. The
    // mask drops the file type bits that `st_mode` also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The server is still running here, so the lines must already be in the file and not wait for
    // shutdown.
    auto const text = test::read_bytes(log);
    std::vector<json> lines;
    std::size_t start_of_line = 0;
    // Text after the last newline is not parsed; it leaves `start_of_line` short of the size,
    // which the check after the loop reports.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start_of_line)) {
        lines.push_back(json::parse(text.substr(start_of_line, end - start_of_line), nullptr, false));
        start_of_line = end + 1;
    }
    EXPECT_EQ(start_of_line, text.size()) << "the log ends in the middle of a line";
    ASSERT_EQ(lines.size(), 3u) << "control requests are not part of the request log";

    EXPECT_EQ(lines[0]["seq"], 1);
    EXPECT_EQ(lines[0]["method"], "POST");
    EXPECT_EQ(lines[0]["target"], "/auth/login");
    EXPECT_EQ(lines[0]["version"], "HTTP/1.1");
    EXPECT_EQ(lines[0]["headers"], json::parse(R"([["Host","127.0.0.1:8080"],["accept","*/*"],
        ["content-type","application/json"],["content-length","47"],["Connection","close"]])"));
    EXPECT_EQ(lines[0]["body"], SIGN_IN_BODY);
    EXPECT_EQ(lines[0]["endpoint"], "login");
    EXPECT_EQ(lines[0]["status"], 200);
    // The client's port varies between runs, so just the address is compared; `rfind` at position
    // 0 is a prefix test.
    EXPECT_EQ(lines[0]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);

    EXPECT_EQ(lines[1]["target"], "/client/download?platform=windows");
    // Index 2 relies on `get_request` writing authorization as its third field.
    EXPECT_EQ(lines[1]["headers"][2], json::array({"authorization", "Bearer " + access}));
    EXPECT_EQ(lines[1]["body"], "");
    EXPECT_EQ(lines[1]["endpoint"], "download");

    EXPECT_FALSE(lines[2].contains("body"));
    // ff fe is 16 bits: 111111, 111111 and 1110 filled up to 111000. Those are 63, 63 and 56, or
    // `/`, `/` and `4`, and `=` completes the group of four.
    EXPECT_EQ(lines[2]["body_base64"], "//4=");
    EXPECT_EQ(lines[2]["status"], 400);

    // The list comes oldest first, in the same form as the log lines, and also leaves out control
    // requests.
    auto const listed = request(get_request("/__control/requests"));
    auto const recent = json::parse(listed.body, nullptr, false);
    ASSERT_TRUE(recent.is_array());
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0], lines[0]);
}

} // namespace

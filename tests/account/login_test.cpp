/*
 * Runs account::login against a scripted HTTP server and checks three things about each sign-in:
 * the JSON body that was sent, the tokens or error text that came back, and that the user's
 * folders look the same afterwards. Each table case starts its own server, queues one canned
 * response, takes a snapshot of the folders, runs the login task to its end on the fixture's
 * runtime and compares. The last test needs no server, because it signs in to a closed port.
 */
#include "account/login.h"

#include "support/run_task.h"
#include "support/script_server.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::run;
using test_support::ScriptServer;
using test_support::send;

// `status_line` is the code and reason without the HTTP version. Content-Length is counted from
// `body`, so a case can change its text freely: "wrong password" announces 14 bytes, an empty body
// 0.
std::string reply(std::string_view status_line, std::string_view body) {
    return "HTTP/1.1 " + std::string{status_line} + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string{body};
}

// Skips the four bytes of the blank line that ends the headers, so the request must contain one.
std::string body_of(std::string const& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// Sign-in runs in its own user folders, holding a remembered session that it must leave alone.
class Login : public ::testing::Test {
protected:
    // Gives the snapshots a session file to hold, so a login that rewrote or removed it would show
    // as a difference.
    void SetUp() override { test_support::write_bytes(session_file(), "remembered"); }

    fs::path session_file() const { return m_folders.data_folder() / "launcher_session.json"; }

    // Every file under the temporary root, with its content.
    std::vector<std::pair<std::string, std::string>> files() const {
        // Folders are listed with a marker in place of content, so even a new empty folder makes
        // two snapshots differ.
        std::vector<std::pair<std::string, std::string>> found;
        for (auto const& entry : fs::recursive_directory_iterator{m_folders.root()}) {
            if (!entry.is_regular_file()) {
                found.emplace_back(entry.path().string(), "(folder)");
                continue;
            }
            found.emplace_back(entry.path().string(), test_support::read_bytes(entry.path()));
        }
        // Directory iteration has no specified order; without sorting, two snapshots of the same
        // tree could compare unequal.
        std::sort(found.begin(), found.end());
        return found;
    }

    test_support::TemporaryUserFolders m_folders;
    common::Runtime m_runtime{2, 1};
};

TEST_F(Login, PassesTheArgumentsUnchangedAndAnswersTheServersTokens) {
    struct Case {
        std::string_view name;
        std::string username;
        std::string password;
        std::string reply_body;
        std::string sent_body;
        common::AuthTokens tokens;
    };
    Case const cases[] = {
        {"user name with surrounding spaces",
         " Ann ",
         "pw",
         R"({"access":"A","refresh":"R"})",
         R"({"password":"pw","usernameOrEmail":" Ann "})",
         {"A", "R"}},
        {"e-mail address in the same member, case kept",
         "Ann@Example.ORG",
         "p\"w",
         R"(["acc","ref"])",
         R"({"password":"p\"w","usernameOrEmail":"Ann@Example.ORG"})",
         {"acc", "ref"}},
        {"empty texts, and an empty token",
         "",
         "",
         R"({"refresh":"r","access":""})",
         R"({"password":"","usernameOrEmail":""})",
         {"", "r"}},
    };
    // A fresh server for each case keeps the request count below at one and pairs the login with
    // this case's reply.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server;
        server.add({send(reply("200 OK", c.reply_body))});
        auto before = files();
        auto tokens = run(m_runtime, account::login(api_client::Server{server.base_url()}, c.username, c.password));
        // This has to be an ASSERT, since the next line dereferences `tokens`.
        ASSERT_TRUE(tokens) << tokens.error();
        EXPECT_EQ(*tokens, c.tokens);
        server.stop();
        // One request, and the refresh token handed out is not sent anywhere.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(body_of(server.requests()[0]), c.sent_body);
        EXPECT_EQ(files(), before);
    }
}

TEST_F(Login, PassesTheApiClientsErrorTextOnUnchangedAndTouchesNoFile) {
    struct Case {
        std::string_view name;
        std::string reply;
        std::string error;
    };
    // The expected text is "server returned ", the status line, ": " and the body, so the empty
    // body of the 500 case leaves the colon and space at the end. A 200 reply with one token
    // missing is a decoding error, not half a pair.
    Case const cases[] = {
        {"wrong credentials", reply("401 Unauthorized", "wrong password"),
         "server returned 401 Unauthorized: wrong password"},
        {"server failure", reply("500 Internal Server Error", ""), "server returned 500 Internal Server Error: "},
        {"accepted but not a token pair", reply("200 OK", R"({"access":"a"})"), "error decoding response body"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server;
        server.add({send(c.reply)});
        auto before = files();
        auto tokens = run(m_runtime, account::login(api_client::Server{server.base_url()}, "ann", "pw"));
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error(), c.error);
        EXPECT_EQ(files(), before);
    }
}

TEST_F(Login, UnreachableServerNamesTheSignInAddress) {
    auto base = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    auto tokens = run(m_runtime, account::login(api_client::Server{base}, "ann", "pw"));
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error(), "error sending request for url (" + base + "/auth/login)");
    EXPECT_EQ(test_support::read_bytes(session_file()), "remembered");
}

} // namespace

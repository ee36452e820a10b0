// The application's command table: names, where each runs, and the decoding of its arguments
// before any subsystem is reached.
#include "shell/commands.h"

#include "shell/bridge.h"

#include "install/zip/zip_writer.h"
#include "support/script_server.h"
#include "support/user_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Collects the one reply of one call, from whichever thread sends it.
class OneReply final : public shell::ReplySink {
public:
    void send_reply(shell::CallbackIds, shell::Reply reply) override { m_reply.set_value(std::move(reply)); }
    void post_reply(shell::CallbackIds, shell::Reply reply) override { m_reply.set_value(std::move(reply)); }
    std::optional<shell::Reply> wait() {
        auto future = m_reply.get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

private:
    std::promise<shell::Reply> m_reply;
};

class CommandTable : public ::testing::Test {
protected:
    // The reply to `cmd` with `payload`, or nothing when the name is not in the table.
    std::optional<shell::Reply> call(std::string_view cmd, json payload, api_client::Server server = {}) {
        OneReply sink;
        auto const dispatched =
            shell::dispatch(shell::application_commands(), {std::string{cmd}, {1, 2}, std::move(payload)},
                            {app, runtime, std::move(server)}, sink);
        if (dispatched == shell::Dispatched::NotHandled)
            return std::nullopt;
        return sink.wait();
    }

    void expect_failure(std::string_view cmd, json payload, std::string_view text) {
        SCOPED_TRACE(std::string{cmd} + " " + payload.dump());
        auto const reply = call(cmd, std::move(payload));
        ASSERT_TRUE(reply.has_value());
        ASSERT_FALSE(reply->has_value()) << **reply;
        EXPECT_EQ(reply->error(), text);
    }

    test_support::TemporaryUserFolders folders;
    test_support::FakeApp app{folders.data_folder()};
    common::Runtime runtime{1, 1};
};

TEST_F(CommandTable, HoldsTheSevenCommandsWhereTheyRun) {
    struct Row {
        std::string_view name;
        shell::RunsOn runs_on;
    };
    Row const expected[] = {
        {"login", shell::RunsOn::Runtime},
        {"load_saved_session", shell::RunsOn::MainThread},
        {"save_saved_session", shell::RunsOn::MainThread},
        {"sign_out", shell::RunsOn::MainThread},
        {"check_update", shell::RunsOn::Runtime},
        {"download_and_install", shell::RunsOn::Runtime},
        {"launch_game", shell::RunsOn::MainThread},
    };
    auto const table = shell::application_commands();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].runs_on, expected[i].runs_on);
        EXPECT_EQ(table[i].run_here != nullptr, expected[i].runs_on == shell::RunsOn::MainThread);
        EXPECT_EQ(table[i].run_task != nullptr, expected[i].runs_on == shell::RunsOn::Runtime);
    }
}

TEST_F(CommandTable, NetworkCommandsAskTheServerOfTheirContext) {
    struct Case {
        std::string_view cmd;
        json payload;
        std::string_view request_line;
    };
    Case const cases[] = {
        {"login", {{"username", "pip"}, {"password", "pw"}}, "POST /auth/login HTTP/1.1"},
        {"check_update", {{"accessToken", "t"}}, "GET /client/latest HTTP/1.1"},
        {"download_and_install", {{"accessToken", "t"}}, "GET /client/latest HTTP/1.1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cmd);
        test_support::ScriptServer server;
        server.add({test_support::send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope")});
        auto const reply = call(c.cmd, c.payload, api_client::Server{server.base_url()});
        ASSERT_TRUE(reply.has_value());
        ASSERT_FALSE(reply->has_value()) << **reply;
        EXPECT_EQ(reply->error(), "server returned 401 Unauthorized: nope");
        server.stop();
        ASSERT_EQ(server.requests().size(), 1u);
        auto const request = server.requests()[0];
        EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request_line);
    }
    // A context that names no server, as the bridge makes it, sends the commands to the built-in
    // address.
    EXPECT_EQ((shell::CommandContext{app, runtime}.server.base_url), "http://127.0.0.1:8080");
}

TEST_F(CommandTable, LoginWithoutPasswordFailsBeforeAnyRequest) {
    // The server's base address is built in; no server runs in this test, so reaching it would
    // answer a network error instead of the decoding failure.
    expect_failure("login", {{"username", "pip"}},
                   "invalid args `password` for command `login`: command login missing required key password");
    expect_failure("login", {{"username", "pip"}, {"remember", true}},
                   "invalid args `password` for command `login`: command login missing required key password");
}

TEST_F(CommandTable, LoginWithNeitherKeyNamesTheFirstKey) {
    expect_failure("login", json::object(),
                   "invalid args `username` for command `login`: command login missing required key username");
    expect_failure("login", {{"username", 5}, {"password", 6}},
                   "invalid args `username` for command `login`: invalid type: integer `5`, expected a string");
}

TEST_F(CommandTable, AccessTokenUnderAnotherSpellingIsMissing) {
    for (std::string_view command : {"check_update", "download_and_install"}) {
        expect_failure(command, {{"access_token", "t"}},
                       "invalid args `accessToken` for command `" + std::string{command} + "`: command " +
                           std::string{command} + " missing required key accessToken");
    }
}

TEST_F(CommandTable, TokensArgumentIsCheckedBeforeAnyFileIsTouched) {
    for (std::string_view command : {"save_saved_session", "launch_game"}) {
        expect_failure(command, json::object(),
                       "invalid args `tokens` for command `" + std::string{command} + "`: command " +
                           std::string{command} + " missing required key tokens");
        expect_failure(command, {{"tokens", {{"access", "a"}}}},
                       "invalid args `tokens` for command `" + std::string{command} + "`: missing field `refresh`");
    }
    EXPECT_FALSE(std::filesystem::exists(*app.data_folder() / "game" / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(*app.data_folder() / "launcher_session.json"));
}

TEST_F(CommandTable, NamesAreCaseSensitive) {
    EXPECT_FALSE(call("LOGIN", json::object()).has_value());
    EXPECT_FALSE(call("Sign_Out", json::object()).has_value());
    EXPECT_FALSE(call("plugin:event|listen", json::object()).has_value());
}

// The page in front of the bridge: keeps the scripts the bridge evaluates, and is woken when a
// reply waits for the main thread.
class ScriptPage final : public shell::PageHost {
public:
    std::vector<std::string> scripts;

    void evaluate_script(std::string const& script) override { scripts.push_back(script); }
    Result<void> open_url(std::string const&) override { return {}; }
    void wake_main_thread() override { m_woken.set_value(); }
    bool wait_for_wake() {
        return m_woken.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

private:
    std::promise<void> m_woken;
};

// The page's JSON.stringify writes a lone surrogate (a broken emoji pasted into a field) as an
// escape that is no text. The call still gets its one reply, in the order of the bridge's checks:
// an unknown or refused name first, then each argument the command reads in table order, where
// a missing key answers as missing and a text with a lone surrogate as an invalid argument under
// its key. Keys the command does not read are ignored, and no answer shows what the text held.
TEST_F(CommandTable, LoneSurrogateFailsTheArgumentThatHoldsItInTheOrderOfTheChecks) {
    constexpr std::string_view KEY = "5be1f0";
    auto const invalid = [](std::string_view key, std::string_view command) {
        return "invalid args `" + std::string{key} + "` for command `" + std::string{command} +
               "`: a text holds a lone UTF-16 surrogate, which is no character";
    };
    struct Case {
        std::string_view cmd;
        std::string_view payload;           // JSON text as the page's engine writes it
        std::optional<std::string> failure; // nothing: the success value null
    };
    Case const cases[] = {
        {"login", R"({"username":"pip","password":"hunter2\ud83d"})", invalid("password", "login")},
        {"login", R"({"password":"hunter2","username":"p\udc00ip"})", invalid("username", "login")},
        {"login", R"({"username":"pi\ud800p"})", invalid("username", "login")},
        {"login", R"({"password":"hunter2\ud800"})",
         "invalid args `username` for command `login`: command login missing required key username"},
        {"login", R"({"username":7,"password":"hunter2\ud800"})",
         "invalid args `username` for command `login`: invalid type: integer `7`, expected a string"},
        {"LOGIN", R"({"username":"pip","password":"hunter2\ud800"})", "Command LOGIN not found"},
        {"plugin:window|close", R"({"label":"\ud800"})", "Command plugin:window|close not allowed by ACL"},
        {"check_update", R"({"access_token":"\udbff"})",
         "invalid args `accessToken` for command `check_update`: command check_update missing required key "
         "accessToken"},
        {"download_and_install", R"({"accessToken":"t\ud83dx"})", invalid("accessToken", "download_and_install")},
        {"save_saved_session", R"({"tokens":{"access":"a","refresh":"\udfff"}})",
         invalid("tokens", "save_saved_session")},
        {"launch_game", R"({"tokens":["a\ud800","r"]})", invalid("tokens", "launch_game")},
        {"launch_game", R"({"tokens":{"refresh":"\ud800"}})",
         "invalid args `tokens` for command `launch_game`: missing field `access`"},
        {"plugin:event|listen", R"({"event":"download\ud800progress","target":{"kind":"Any"},"handler":3})",
         invalid("event", "listen")},
        {"plugin:event|listen", R"({"event":"download-progress","target":{"kind":"A\udc00ny"},"handler":3})",
         invalid("target", "listen")},
        {"plugin:event|unlisten", R"({"event":"download-progress","eventId":"\ud800"})",
         "invalid args `eventId` for command `unlisten`: invalid type: string, expected u32"},
        {"load_saved_session", R"({"tokens":"\ud800","\ud800":1})", std::nullopt},
        {"sign_out", R"({"reason":["\ud800"]})", std::nullopt},
        {"save_saved_session", R"({"tokens":{"access":"a","refresh":"r","note":"\ud800"},"remember":"\udc00"})",
         std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.cmd} + " " + std::string{c.payload});
        ScriptPage page;
        shell::Bridge bridge{std::string{KEY}, shell::application_commands(), runtime,
                             [this] { return app.data_folder(); }};
        bridge.attach(page);
        bridge.page_committed("app://localhost/index.html");
        bridge.receive_message("app://localhost/index.html",
                               R"({"cmd":")" + std::string{c.cmd} + R"(","callback":61,"error":62,"payload":)" +
                                   std::string{c.payload} + R"(,"invokeKey":")" + std::string{KEY} + R"("})");
        if (page.scripts.empty()) {
            ASSERT_TRUE(page.wait_for_wake());
            bridge.run_posted_tasks();
        }
        ASSERT_EQ(page.scripts.size(), 1u);
        std::string const& script = page.scripts[0];
        if (c.failure) {
            EXPECT_THAT(script, ::testing::HasSubstr("B.fireCallback(62," + json(*c.failure).dump() + ")"));
            EXPECT_THAT(script, ::testing::Not(::testing::HasSubstr("fireCallback(61")));
        } else {
            EXPECT_THAT(script, ::testing::HasSubstr("B.fireCallback(61,null)"));
        }
        EXPECT_THAT(script, ::testing::Not(::testing::HasSubstr("hunter")));
    }
}

TEST_F(CommandTable, NothingRememberedAnswersNullWhateverExtraKeysCome) {
    auto const reply = call("load_saved_session", {{"unused", 1}, {"tokens", "x"}});
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error();
    EXPECT_EQ(**reply, "null");
}

// download_and_install as the page calls it, stopped at each step that can fail on this machine's
// disk. The command sends its requests to the built-in address, where the scripted server plays
// the launcher server. Each row names the exact text the page receives and what is left on disk.
class DownloadAndInstallCommand : public CommandTable {
protected:
    // The build of an earlier run, with its version record.
    void install_old_build() {
        test_support::write_bytes(folders.install_folder() / "Mistvale.exe", "game v1");
        test_support::write_bytes(record(), R"({"version":"1.0"})");
    }

    fs::path archive() const { return folders.temporary_folder() / "mistvale-update.zip"; }
    fs::path record() const { return folders.install_folder() / "installed_version.json"; }

    test_support::ScriptServer server;
};

std::string latest_reply(std::string_view version) {
    std::string const body = R"({"version":")" + std::string{version} + R"("})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string download_reply(std::string const& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Holds the process's file size limit at `bytes` for its lifetime: a write beyond it fails with
// EFBIG instead of raising SIGXFSZ, which is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_old), 0);
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit const limited{bytes, m_old.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

private:
    rlimit m_old{};
    void (*m_old_handler)(int) = nullptr;
};

TEST_F(DownloadAndInstallCommand, FailureRowsGiveTheirTextAndLeaveTheDiskAsTabled) {
    // The new build: the game and a data file. Its data does not compress, so the archive is as
    // large as the limit below needs.
    std::string incompressible(64 * 1024, '\0');
    std::uint32_t state = 1;
    for (auto& byte : incompressible) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    std::string const build = ziptest::make_zip({
        {.name = "Mistvale.exe", .data = "game v2"},
        {.name = "data/level1.bin", .data = incompressible},
    });
    constexpr rlim_t FILE_SIZE_LIMIT = 16 * 1024;

    enum class Archive { Absent, Folder };
    enum class Game { Old, New };
    enum class FileSize { Unlimited, Limited };
    struct Case {
        std::string_view label;
        std::function<void()> prepare;
        std::string text; // exactly what the page receives
        Archive archive;
        Game game;
        std::optional<std::string> record; // nullopt: a folder stands in its place
        FileSize file_size = FileSize::Unlimited;
    };
    Case const cases[] = {
        // Step 6: the archive file cannot be created.
        {"a folder at the archive path", [this] { fs::create_directories(archive()); }, "Is a directory (os error 21)",
         Archive::Folder, Game::Old, R"({"version":"1.0"})"},
        // Steps 7 and 8: a write fails part-way; the half-written archive is removed at once.
        {"a write the file size limit stops", [] {}, "File too large (os error 27)", Archive::Absent, Game::Old,
         R"({"version":"1.0"})", FileSize::Limited},
        // Step 11: the build is unpacked and the archive deleted, then the record cannot be written.
        {"a folder in place of the version record",
         [this] {
             fs::remove(record());
             fs::create_directories(record());
         },
         "Is a directory (os error 21)", Archive::Absent, Game::New, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        install_old_build();
        c.prepare();
        std::size_t const earlier_events = app.events().size();
        server.add({test_support::send(latest_reply("2.0"))});
        server.add({test_support::send(download_reply(build))});

        std::optional<shell::Reply> reply;
        {
            std::optional<FileSizeLimit> limit;
            if (c.file_size == FileSize::Limited)
                limit.emplace(FILE_SIZE_LIMIT);
            reply = call("download_and_install", {{"accessToken", "token"}}, api_client::Server{server.base_url()});
        }
        ASSERT_TRUE(reply.has_value());
        ASSERT_FALSE(reply->has_value()) << **reply;
        EXPECT_EQ(reply->error(), c.text);

        EXPECT_EQ(fs::is_directory(archive()), c.archive == Archive::Folder);
        EXPECT_EQ(fs::exists(archive()), c.archive != Archive::Absent);
        EXPECT_EQ(test_support::read_bytes(folders.install_folder() / "Mistvale.exe"),
                  c.game == Game::New ? "game v2" : "game v1");
        EXPECT_EQ(fs::exists(folders.install_folder() / "data" / "level1.bin"), c.game == Game::New);
        if (c.record) {
            EXPECT_EQ(test_support::read_bytes(record()), *c.record);
        } else {
            EXPECT_TRUE(fs::is_directory(record()));
        }
        // Progress counts only what reached the archive: nothing when it was never created, and
        // never past what the file size limit let through.
        auto const events = app.events();
        for (std::size_t i = earlier_events; i < events.size(); ++i) {
            EXPECT_EQ(events[i].name, "download-progress");
            auto const payload = json::parse(events[i].payload);
            EXPECT_LE(payload.at("downloaded").get<std::uint64_t>(),
                      c.file_size == FileSize::Limited ? FILE_SIZE_LIMIT : build.size())
                << events[i].payload;
            EXPECT_EQ(payload.at("total").get<std::uint64_t>(), build.size()) << events[i].payload;
        }
        if (c.archive == Archive::Folder) {
            EXPECT_EQ(events.size(), earlier_events);
        }

        // The next row starts from the old build again, with nothing in the archive's place.
        fs::remove_all(archive());
        fs::remove_all(folders.install_folder());
    }
    // Both requests of each row went to the server, with the token.
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2 * std::size(cases));
    for (std::size_t i = 1; i < requests.size(); i += 2)
        EXPECT_EQ(requests[i].rfind("GET /client/download?platform=windows HTTP/1.1\r\n", 0), 0u) << requests[i];
}

} // namespace

// The application's command table: names, where each runs, and the decoding of its arguments
// before any subsystem is reached.
#include "shell/commands.h"
#include "support/user_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

namespace {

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
    std::optional<shell::Reply> call(std::string_view cmd, json payload) {
        OneReply sink;
        auto const dispatched = shell::dispatch(shell::application_commands(),
                                                {std::string{cmd}, {1, 2}, std::move(payload)}, {app, runtime}, sink);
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

TEST_F(CommandTable, NothingRememberedAnswersNullWhateverExtraKeysCome) {
    auto const reply = call("load_saved_session", {{"unused", 1}, {"tokens", "x"}});
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error();
    EXPECT_EQ(**reply, "null");
}

} // namespace

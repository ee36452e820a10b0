// The launcher-devserver program as scripts and the end-to-end tests run it.

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the child inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

using namespace devserver::test;
using nlohmann::json;

// A launcher-devserver process with its standard output and error on pipes.
class Program {
public:
    // Takes the arguments by value because it puts the program's path in front as argv[0] and
    // needs writable strings for argv.
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), DEVSERVER_BINARY);
        int out[2];
        int err[2];
        // Close-on-exec keeps the original pipe ends out of the child, and out of other programs
        // spawned while this one runs. The copies that dup2 makes on 1 and 2 do not carry the
        // flag, so they stay open.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change between here and
        // the spawn.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, DEVSERVER_BINARY, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // The parent's copies of the write ends are closed next. While they were open, a read on
        // either pipe could never reach end of file, even after the child had gone.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~Program() {
        // The guard matters because kill with -1 would signal every process it may reach. It also
        // skips a child that wait has already reaped, whose number may belong to another process
        // by now.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }
    // A copy would kill the same process and close the same descriptors a second time.
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;

    // The first line of standard output, waiting at most 20 s for it.
    std::string first_line() {
        std::string line;
        char c = 0;
        // Reads one byte at a time so that nothing after the newline is taken from the pipe. On a
        // timeout, an error or end of file the line comes back as far as it got, without a
        // newline.
        while (line.find('\n') == std::string::npos) {
            pollfd ready{m_out, POLLIN, 0};
            if (::poll(&ready, 1, 20'000) != 1 || ::read(m_out, &c, 1) != 1)
                break;
            line.push_back(c);
        }
        return line;
    }

    std::uint16_t port() {
        auto const line = first_line();
        constexpr std::string_view PREFIX = "listening on 127.0.0.1:";
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // starts-with test.
        EXPECT_EQ(line.rfind(PREFIX, 0), 0u) << line;
        return line.size() > PREFIX.size() ? static_cast<std::uint16_t>(std::stoul(line.substr(PREFIX.size()))) : 0;
    }

    // Waits for the process to end by itself and answers its exit status.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Tells the destructor that there is nothing left to kill or reap.
        m_pid = -1;
        // A process ended by a signal has no exit status and is reported as -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Answers 0 only if the program handles SIGTERM and exits normally; dying from the signal
    // gives -1.
    int terminate() {
        ::kill(m_pid, SIGTERM);
        return wait();
    }

    // Reads until end of file, which comes once the child's end is closed, so the tests call it
    // after wait.
    std::string error_output() {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_err, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

// Answers an empty string when there is no reply, the status is not 200 or the access field is
// missing, so tests compare with "" to mean a refused login.
std::string access_token(std::uint16_t port, std::string_view user, std::string_view password) {
    auto const body = json{{"password", password}, {"usernameOrEmail", user}}.dump();
    auto const reply = parse_reply(round_trip(port, post_request("/auth/login", body)).bytes);
    if (!reply || reply->status != 200)
        return {};
    return json::parse(reply->body).value("access", "");
}

TEST(DevServerProgram, PrintsItsPortFirstServesTheDemoBuildAndStopsOnSigterm) {
    TemporaryFolder folder;
    // Port 0 lets the system pick a free port, which is then read from the first line of output.
    Program program{{"--port", "0"}};
    auto const port = program.port();
    ASSERT_NE(port, 0);

    auto const token = access_token(port, "player@example.com", "ember");
    ASSERT_FALSE(token.empty());
    auto const latest = parse_reply(round_trip(port, get_request("/client/latest", "Bearer " + token)).bytes);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->body, R"({"version":"1.0.0"})");

    auto const download =
        parse_reply(round_trip(port, get_request("/client/download?platform=windows", "Bearer " + token)).bytes);
    ASSERT_TRUE(download);
    auto const archive = folder.path() / "demo.zip";
    write_bytes(archive, download->body);
    auto const out = folder.path() / "out";
    // Unpacks with the system's unzip, so the archive is checked by a separate implementation.
    ASSERT_EQ(run_shell("unzip -qq '" + archive.string() + "' -d '" + out.string() + "'"), 0);
    EXPECT_EQ(read_bytes(out / "Mistvale.exe"), read_bytes(STANDIN_BINARY))
        << "the demo build holds the built stand-in";
    EXPECT_EQ(read_bytes(out / "data" / "level1.bin"),
              read_bytes(std::filesystem::path{DEMO_BUILD_DIR} / "data/level1.bin"));
    EXPECT_TRUE(std::filesystem::exists(out / "readme.txt"));
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat((out / "Mistvale.exe").c_str(), &status), 0);
    // Owner, group and others must all have the execute bit, so the archive has to carry file
    // modes as well as contents.
    EXPECT_EQ(status.st_mode & 0111, 0111u);

    EXPECT_EQ(program.terminate(), 0);
}

TEST(DevServerProgram, ConfigFileAndFlagsSetAccountsVersionLogAndFaults) {
    TemporaryFolder folder;
    auto const config = folder.path() / "config.json";
    auto const log = folder.path() / "log.jsonl";
    // The login fault applies once, so the first login gets status 500 and the next one goes
    // through.
    write_bytes(config, json{{"accounts", {{{"username", "tester"}, {"password", "pw"}}}},
                             {"version", "0.9.0"},
                             {"log", log.string()},
                             {"faults", {{"login", {{"status", 500}, {"times", 1}}}}}}
                            .dump());
    Program program{{"--config", config.string(), "--port", "0", "--game-version", "7.1.0", "--fault",
                     R"(download={"status":418})"}};
    auto const port = program.port();
    // Must be the first login of the test, as it uses up the single fault.
    EXPECT_EQ(access_token(port, "tester", "pw"), "") << "the login fault's first reply";
    auto const token = access_token(port, "tester", "pw");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(access_token(port, "player", "ember"), "") << "the config's accounts replace the demo account";
    auto const latest = parse_reply(round_trip(port, get_request("/client/latest", "Bearer " + token)).bytes);
    EXPECT_EQ(latest->body, R"({"version":"7.1.0"})") << "a flag after --config wins";
    // Sent without a token, and the fault's status 418 is still the expected answer.
    auto const download = parse_reply(round_trip(port, get_request("/client/download?platform=windows")).bytes);
    EXPECT_EQ(download->status, 418);
    EXPECT_EQ(program.terminate(), 0);

    // Read only after the program has ended, when it can write no more lines.
    auto const text = read_bytes(log);
    // One line per request, failed ones included: three logins, one version query and one
    // download.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST(DevServerProgram, AccountFlagAcceptsUserEmailAndPassword) {
    // The first colon ends the user part, so the password is "s3:cret" with its own colon kept.
    // The comma separates the user name from the email, and either one logs in.
    Program program{{"--port", "0", "--account", "ann,ann@example.org:s3:cret"}};
    auto const port = program.port();
    EXPECT_FALSE(access_token(port, "ann", "s3:cret").empty());
    EXPECT_FALSE(access_token(port, "ann@example.org", "s3:cret").empty());
    // Giving an account on the command line replaces the demo account.
    EXPECT_EQ(access_token(port, "player", "ember"), "");
    EXPECT_EQ(program.terminate(), 0);
}

TEST(DevServerProgram, RefusesBadFlagsWithStatus2AndAMessage) {
    TemporaryFolder folder;
    write_bytes(folder.path() / "bad.json", R"({"version":"1","unknown":true})");
    // The rows cover a port above 65535, a flag without its value, unknown names, a fault without
    // an equals sign or with a status of the wrong type, an empty user name, and a config file
    // that is absent or holds an unknown key.
    std::vector<std::vector<std::string>> const cases = {
        {"--port", "70000"},
        {"--port"},
        {"--colour", "red"},
        {"--compression", "rar"},
        {"--fault", "download"},
        {"--fault", "upload={}"},
        {"--fault", R"(login={"status":"x"})"},
        {"--account", ":pw"},
        {"--config", (folder.path() / "absent.json").string()},
        {"--config", (folder.path() / "bad.json").string()},
    };
    for (auto const& args : cases) {
        // Adds the last argument only when there is more than one, so the lone "--port" is not
        // printed twice.
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
        Program program{args};
        EXPECT_EQ(program.wait(), 2);
        EXPECT_EQ(program.error_output().rfind("launcher-devserver: ", 0), 0u);
    }
}

TEST(DevServerProgram, BusyPortIsReportedNotIgnored) {
    Program first{{"--port", "0"}};
    auto const port = first.port();
    // The first program stays alive until the end of the test, so its port is still taken when the
    // second one asks for it.
    Program second{{"--port", std::to_string(port)}};
    EXPECT_EQ(second.wait(), 2);
    EXPECT_NE(second.error_output().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

} // namespace

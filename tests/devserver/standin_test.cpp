// The stand-in Mistvale.exe of the demo build.

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace devserver::test;
using nlohmann::json;

// Outcome of one child process that has ended. The pid is kept so that a test can compare it with
// the one the child recorded, and exit_status stays -1 when the child did not exit normally, for
// example when a signal killed it.
struct Run {
    pid_t pid = -1;
    int exit_status = -1;
};

// Starts the stand-in in `folder` the way the launcher does (working directory = install folder)
// and waits for it to end.
Run run_standin(std::filesystem::path const& folder, std::vector<std::string> args,
                std::optional<std::string> linger = std::nullopt) {
    Run run;
    args.insert(args.begin(), (folder / "Mistvale.exe").string());
    std::vector<char*> argv;
    // The loop goes by reference because argv must point into the strings of args itself; args may
    // not grow or change after this, or the pointers would dangle before execv uses them.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    run.pid = ::fork();
    if (run.pid == 0) {
        // The environment is changed after the fork, so the test process keeps its own. Without a
        // linger value the variable is removed, or one inherited from the outer shell would slow
        // the run.
        if (linger)
            ::setenv("MISTVALE_STANDIN_LINGER_MS", linger->c_str(), 1);
        else
            ::unsetenv("MISTVALE_STANDIN_LINGER_MS");
        // execv returns only when it fails, so a missing folder or program comes out as exit
        // status 127. _exit skips the exit handlers and buffered output copied from the test
        // process.
        if (::chdir(folder.c_str()) == 0)
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Takes only lines ended by a line break, so a cut-off last line is not counted. Parsing without
// exceptions turns a broken line into a discarded value, which still counts towards the size.
std::vector<json> runs_in(std::filesystem::path const& folder) {
    std::vector<json> lines;
    auto const text = read_bytes(folder / "standin-runs.jsonl");
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(json::parse(text.substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    return lines;
}

class Standin : public ::testing::Test {
protected:
    void SetUp() override {
        m_install = m_folder.path() / "install folder with spaces";
        std::filesystem::create_directories(m_install);
        std::filesystem::copy_file(STANDIN_BINARY, m_install / "Mistvale.exe");
    }
    TemporaryFolder m_folder;
    std::filesystem::path m_install;
};

TEST_F(Standin, RecordsWorkingDirectoryArgumentsPidAndTheSessionItFound) {
    // The session holds an escaped quotation mark and an escaped backslash, so it comes back
    // unchanged only if its text is escaped once more inside the recorded line.
    std::string const session = R"({"access":"a\"b","refresh":"r\\s"})";
    write_bytes(m_install / "session.json", session);
    auto const run = run_standin(m_install, {});
    EXPECT_EQ(run.exit_status, 0);
    auto const lines = runs_in(m_install);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["cwd"], m_install.string());
    EXPECT_EQ(lines[0]["argv"], json::array({(m_install / "Mistvale.exe").string()}));
    EXPECT_EQ(lines[0]["pid"], run.pid);
    EXPECT_EQ(lines[0]["session"], session) << "the file's text exactly as it was";
}

TEST_F(Standin, RecordsNullWithoutSessionAndAppendsOneLinePerRun) {
    EXPECT_EQ(run_standin(m_install, {"--extra", "two words"}).exit_status, 0);
    write_bytes(m_install / "session.json", "");
    EXPECT_EQ(run_standin(m_install, {}).exit_status, 0);
    auto const lines = runs_in(m_install);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0]["session"].is_null());
    EXPECT_EQ(lines[0]["argv"], json::array({(m_install / "Mistvale.exe").string(), "--extra", "two words"}));
    EXPECT_EQ(lines[1]["session"], "") << "an empty file is not a missing one";
}

TEST_F(Standin, StaysAliveAsLongAsTheEnvironmentAsks) {
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_standin(m_install, {}, "250").exit_status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{250});
    EXPECT_EQ(runs_in(m_install).size(), 1u) << "the line is written before lingering";

    // A value that is not a plain number is ignored rather than guessed at.
    auto const second = std::chrono::steady_clock::now();
    EXPECT_EQ(run_standin(m_install, {}, "10minutes").exit_status, 0);
    // Ten minutes would be 600 seconds, so the bound tells an ignored value from an obeyed one and
    // still leaves room for a slow start.
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds{10});
}

} // namespace

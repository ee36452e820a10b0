/*
 * Starts a small helper program through platform::start_process and checks what the helper saw:
 * its folder, arguments, environment, descriptors and signal state. install_helper puts a copy
 * where a test wants the game, and start_and_read_report runs it and turns its "key=value" lines
 * into a map. The tests on zombies and failed starts also look through /proc for children this
 * process has not reaped. Some tests change the state of the whole process, such as SIGPIPE
 * handling, and put it back after the start.
 */
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::ScopedEnvironment;

// Limits each single wait in poll, not the whole read: the 30 seconds begin again after every
// piece that arrives.
constexpr int PATIENCE_MS = 30000;

using Report = std::map<std::string, std::string>;

// Copies the helper program to `path` (a stand-in for the game's executable).
void install_helper(fs::path const& path) {
    fs::copy_file(PROCESS_HELPER, path, fs::copy_options::overwrite_existing);
    // Sets the mode to exactly 0755, whatever the copied file had.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Starts the helper through start_process and reads its report from a FIFO: the helper opens it
// only once it runs, and closing it says the report is complete. Waiting is bounded by poll.
std::optional<Report> start_and_read_report(fs::path const& executable, fs::path const& folder) {
    fs::path const fifo = fresh_folder("fifo") / "report";
    // EXPECT is used in this function because ASSERT returns without a value, which a function
    // returning an optional cannot do.
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Set before the start, as the helper finds the FIFO through the environment it inherits.
    ScopedEnvironment const report_path{"PLATFORM_HELPER_REPORT", fifo.string()};
    // Opened before the start, without waiting for a writer.
    int const fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto started = platform::start_process(executable, folder);
    EXPECT_TRUE(started) << started.error();
    if (!started) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    bool complete = false;
    while (!complete) {
        pollfd entry{fd, POLLIN, 0};
        int const ready = ::poll(&entry, 1, PATIENCE_MS);
        // A signal that interrupts poll is no failure, so the wait is simply begun again.
        if (ready < 0 && errno == EINTR)
            continue;
        // 0 means the time ran out, below 0 that poll itself failed. Either way the loop ends with
        // complete still false, and the caller gets nothing.
        if (ready <= 0) {
            ADD_FAILURE() << "the started program sent no report";
            break;
        }
        // Data is looked at before the hang-up. Once the helper has closed its end with text still
        // in the FIFO, both flags are set, and stopping at POLLHUP would cut the report short.
        if ((entry.revents & POLLIN) != 0) {
            char buffer[4096];
            ssize_t const count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                text.append(buffer, static_cast<std::size_t>(count));
                continue;
            }
            // The descriptor does not block, so a read may find nothing yet; that is not the end
            // of the report.
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A read of 0 bytes is the end of file: the helper has closed its end.
            complete = true;
        } else if ((entry.revents & POLLHUP) != 0) {
            complete = true;
        }
    }
    ::close(fd);
    if (!complete)
        return std::nullopt;
    Report report;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' splits the line, so a value may hold more of them: "argv0=/a=b" gives
        // the key argv0 and the value "/a=b". Lines without one are dropped.
        auto const equals = line.find('=');
        if (equals != std::string::npos)
            report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
}

// The defaults match no real process that is looked for: parent 0 is not this process, and '?' is
// not the zombie state.
struct ProcessStatus {
    pid_t parent = 0;
    char state = '?';
};

// The parent and state of a process from /proc, or nothing when it is gone.
std::optional<ProcessStatus> status_of(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    if (!std::getline(in, stat))
        return std::nullopt;
    // The command name may hold spaces and parentheses; the fields after the last ')' do not.
    auto const close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // For "42 (a) b) S 7 ..." the text after the last ')' is " S 7 ...", which gives state S and
    // parent 7.
    std::istringstream fields{stat.substr(close + 1)};
    ProcessStatus status;
    fields >> status.state >> status.parent;
    return status;
}

// Children of this process that ended and were not reaped.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> zombies;
    for (auto const& entry : fs::directory_iterator{"/proc"}) {
        std::string const name = entry.path().filename().string();
        // /proc also holds entries such as "meminfo"; only names made of digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and this read; status_of then returns nothing and
        // it is passed over.
        auto const status = status_of(static_cast<pid_t>(std::stol(name)));
        // State 'Z' is a process that has ended but has not been waited for. Zombies of other
        // parents do not count.
        if (status && status->parent == ::getpid() && status->state == 'Z')
            zombies.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return zombies;
}

// Gives "(none)" for an unreadable link, the same word the helper writes, so the two sides can be
// compared as text.
std::string link_target(char const* path) {
    std::error_code error;
    auto target = fs::read_symlink(path, error);
    return error ? std::string{"(none)"} : target.string();
}

TEST(StartProcess, RunsTheProgramInTheGivenFolderWithArgvOfExactlyItsPath) {
    struct Case {
        std::string_view label;
        std::string folder;
        std::string program;
    };
    // These names would be split or changed if the path went through a shell or were cut at
    // spaces; the helper has to receive them byte for byte.
    Case const cases[] = {
        {"plain names", "game", "Mistvale.exe"},
        {"spaces in folder and name", "my game folder", "Mistvale helper.exe"},
        {"quotes and a leading dash", "it's \"here\"", "-Mistvale.exe"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path const folder = fresh_folder("start") / c.folder;
        fs::create_directories(folder);
        fs::path const executable = folder / c.program;
        install_helper(executable);
        auto report = start_and_read_report(executable, folder);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["cwd"], folder.string());
        // One argument means argv holds the program's path and nothing more.
        EXPECT_EQ((*report)["argc"], "1");
        EXPECT_EQ((*report)["argv0"], executable.string());
    }
}

TEST(StartProcess, RunsInTheGivenFolderNotTheProgramsOwn) {
    fs::path const base = fresh_folder("elsewhere");
    fs::create_directories(base / "bin");
    fs::create_directories(base / "work");
    install_helper(base / "bin" / "tool");
    auto report = start_and_read_report(base / "bin" / "tool", base / "work");
    ASSERT_TRUE(report);
    // The program lies in bin, so a start that used the executable's own folder would report bin
    // here.
    EXPECT_EQ((*report)["cwd"], (base / "work").string());
}

TEST(StartProcess, PassesOnTheEnvironmentAndStandardStreams) {
    fs::path const folder = fresh_folder("environment");
    install_helper(folder / "game");
    ScopedEnvironment const marker{"PLATFORM_HELPER_MARKER", "set by the test \xC3\xA9"};
    auto report = start_and_read_report(folder / "game", folder);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["marker"], "set by the test \xC3\xA9");
    // Both sides read where their descriptor leads. Equal targets show that the helper writes to
    // the same file, terminal or pipe as this process.
    EXPECT_EQ((*report)["stdout"], link_target("/proc/self/fd/1"));
    EXPECT_EQ((*report)["stderr"], link_target("/proc/self/fd/2"));
}

// Libraries in the launcher open descriptors without close-on-exec (WebKit, GLib, curl's
// resolver); the game must get none of them, only the standard three.
TEST(StartProcess, PassesOnNoDescriptorButTheStandardThree) {
    fs::path const folder = fresh_folder("descriptors");
    install_helper(folder / "game");
    // Opened without O_CLOEXEC, so it would stay open across an exec unless the start closes it.
    // The check for 3 or more makes sure it has not taken the place of a standard stream.
    int const inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    auto report = start_and_read_report(folder / "game", folder);
    // The launcher's own descriptors are untouched by the start.
    EXPECT_EQ(::fcntl(inheritable, F_GETFD), 0);
    ::close(inheritable);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // Checked only after the descriptors are closed, since a failed ASSERT leaves the test at
    // once.
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["descriptors"], "0,1,2");
}

// The launcher's threads may block signals or ignore SIGPIPE; the game must not inherit either.
TEST(StartProcess, StartsTheProgramWithDefaultSignalHandling) {
    fs::path const folder = fresh_folder("signals");
    install_helper(folder / "game");
    sigset_t usr1, previous_mask;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    // A blocked mask passes through both fork and exec, so without a reset the helper would report
    // sigusr1_blocked=1.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
    struct sigaction ignore {
    }, previous_pipe{};
    // An exec puts caught signals back to their default but leaves ignored ones ignored, so
    // SIG_IGN is the setting that would reach the program.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
    auto report = start_and_read_report(folder / "game", folder);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    // The old handler and mask are back by now; a failed ASSERT before that would leave SIGPIPE
    // ignored for the tests that follow.
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["sigusr1_blocked"], "0");
    EXPECT_EQ((*report)["sigpipe_default"], "1");
}

TEST(StartProcess, LeavesNoZombieAndNoChildOfTheCaller) {
    fs::path const folder = fresh_folder("zombie");
    install_helper(folder / "game");
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        auto report = start_and_read_report(folder / "game", folder);
        ASSERT_TRUE(report);
        pid_t const game = static_cast<pid_t>(std::stol((*report)["pid"]));
        // The game is nobody's business here: not our child, so never our zombie, whether it is
        // still exiting or long gone.
        if (auto const status = status_of(game)) {
            // When the game has already gone, status_of returns nothing and there is no parent to
            // check.
            EXPECT_NE(status->parent, ::getpid());
        }
    }
    // Covers helper processes too: whatever children a start makes along the way must have been
    // reaped by now.
    EXPECT_TRUE(zombie_children().empty());
}

TEST(StartProcess, FailsWithTheOsTextWhenTheProgramCannotStart) {
    fs::path const base = fresh_folder("failures");
    fs::create_directories(base / "Mistvale.exe");
    {
        std::ofstream{base / "not-executable"} << "#!/bin/sh\nexit 0\n";
        // Mode 0644: a valid script that lacks only the execute permission, so the refusal can
        // come from nothing else.
        fs::permissions(base / "not-executable", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
        // Executable by its mode, but with neither an ELF header nor a "#!" line, so the system
        // finds no way to run it and gives error 8.
        std::ofstream{base / "no-format"} << "neither ELF nor a script\n";
        fs::permissions(base / "no-format", fs::perms::owner_all);
    }
    install_helper(base / "helper");
    struct Case {
        std::string_view label;
        fs::path executable;
        fs::path folder;
        std::string_view error;
    };
    // Each row has one thing wrong. The last two use a working helper, so their errors can come
    // only from the folder.
    Case const cases[] = {
        {"missing program", base / "missing.exe", base, "No such file or directory (os error 2)"},
        {"a folder in the program's place", base / "Mistvale.exe", base, "Permission denied (os error 13)"},
        {"no execute permission", base / "not-executable", base, "Permission denied (os error 13)"},
        {"not a program", base / "no-format", base, "Exec format error (os error 8)"},
        {"missing working folder", base / "helper", base / "missing-folder", "No such file or directory (os error 2)"},
        {"a file as working folder", base / "helper", base / "no-format", "Not a directory (os error 20)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto started = platform::start_process(c.executable, c.folder);
        ASSERT_FALSE(started);
        // The error has to come back from start_process itself, even where the system refuses the
        // program only at exec.
        EXPECT_EQ(started.error(), c.error);
    }
    // Failed starts must clean up after themselves as well.
    EXPECT_TRUE(zombie_children().empty());
}

} // namespace

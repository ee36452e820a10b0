#include "launch/launch.h"
#include "platform/platform.h"
#include "support/os_error.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using common::AuthTokens;

constexpr std::chrono::seconds RECORD_WAIT_LIMIT{20};

using test_support::FakeApp;
using test_support::read_bytes;
using test_support::write_bytes;

// The game's own report of a path against one spelled out by hand: the same text on Linux; on
// Windows the same path, whichever separators each uses.
bool same_path(std::string const& reported, std::string const& expected) {
#ifdef _WIN32
    return fs::path{platform::path_from_text(reported)}.lexically_normal() ==
           fs::path{platform::path_from_text(expected)}.lexically_normal();
#else
    return reported == expected;
#endif
}

#ifndef _WIN32
// What Linux alone can show of a start: mode bits, descriptors, children.
unsigned permission_bits(fs::path const& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::string link_target(std::string const& link) {
    std::error_code error;
    fs::path const target = fs::read_symlink(link, error);
    return error ? "closed" : target.string();
}

std::set<std::string> open_descriptors() {
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator{"/proc/self/fd"})
        names.insert(entry.path().filename().string() + " -> " + link_target(entry.path().string()));
    return names;
}

// True when this process has no child at all, running or dead: the game must be nobody's
// zombie of ours and must not be waited for by us.
bool has_no_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}
#endif

// What the stand-in game wrote down about its own start.
struct GameRecord {
    std::string pid;
    std::string cwd;
    std::vector<std::string> arguments;
    std::array<std::string, 3> streams;
    std::optional<std::string> session;
};

GameRecord parse_record(std::string const& text) {
    GameRecord record;
    std::size_t position = 0;
    while (position < text.size()) {
        if (text.compare(position, 8, "session=") == 0) {
            record.session = text.substr(position + 8);
            break;
        }
        std::size_t const end = text.find('\n', position);
        std::string const line = text.substr(position, end - position);
        position = end == std::string::npos ? text.size() : end + 1;
        std::size_t const equals = line.find('=');
        std::string const key = line.substr(0, equals);
        std::string const value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (key == "pid")
            record.pid = value;
        else if (key == "cwd")
            record.cwd = value;
        else if (key == "arg")
            record.arguments.push_back(value);
        else if (key.size() == 3 && key.starts_with("fd"))
            record.streams.at(static_cast<std::size_t>(key[2] - '0')) = value;
    }
    return record;
}

// Waits for the stand-in's records without sleeping: inotify wakes us when a record is renamed
// into the folder, and the overall wait is bounded. (Windows looks at the folder every 20 ms.)
class RecordWatch {
public:
    explicit RecordWatch(fs::path folder) : m_folder(std::move(folder)) {
#ifndef _WIN32
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, m_folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
#endif
    }
    RecordWatch(RecordWatch const&) = delete;
    RecordWatch& operator=(RecordWatch const&) = delete;
    ~RecordWatch() {
#ifndef _WIN32
        if (m_fd >= 0)
            ::close(m_fd);
#endif
    }

    std::vector<GameRecord> records() const {
        std::vector<GameRecord> found;
        for (auto const& entry : fs::directory_iterator{m_folder})
            if (entry.path().extension() == ".record")
                found.push_back(parse_record(read_bytes(entry.path())));
        return found;
    }

    // Answers once at least `count` records exist, or what exists when the limit passes.
    std::vector<GameRecord> wait_for(std::size_t count) const {
        auto const deadline = std::chrono::steady_clock::now() + RECORD_WAIT_LIMIT;
        for (;;) {
            auto found = records();
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (found.size() >= count || left.count() <= 0)
                return found;
#ifdef _WIN32
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds{20}));
#else
            pollfd descriptor{m_fd, POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(left.count()));
            char events[4096];
            while (::read(m_fd, events, sizeof events) > 0) {
            }
#endif
        }
    }

private:
    fs::path m_folder;
    int m_fd = -1;
};

class LaunchGame : public ::testing::Test {
protected:
    // The stand-in finds its records folder only when the launcher passes its environment on.
    void SetUp() override { m_watch.emplace(m_root / "records"); }
    void TearDown() override { m_watch.reset(); }

    FakeApp app() const { return FakeApp{m_data_folder}; }

    static void install_stand_in(fs::path const& install_folder) {
        fs::create_directories(install_folder);
        fs::copy_file(STAND_IN_GAME, install_folder / "Mistvale.exe", fs::copy_options::overwrite_existing);
        fs::permissions(install_folder / "Mistvale.exe", fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
    }

    test_support::TemporaryUserFolders m_folders{{{"MISTVALE_STAND_IN_RECORDS", "records"}}};
    fs::path m_root = m_folders.root();
    fs::path m_data_folder = m_folders.data_folder();
    std::optional<RecordWatch> m_watch;
};

TEST_F(LaunchGame, GameStartsInTheInstallFolderWithOnlyItsOwnPath) {
    struct Case {
        char const* label;
        fs::path data_folder;
        std::string install_folder; // spelled out by hand
    };
    Case const cases[] = {
        {"plain path", m_root / "data/com.fernhollow.mistvalelauncher",
         m_root.string() + "/data/com.fernhollow.mistvalelauncher/game"},
        {"path with spaces", m_root / "Local App Data/com.fernhollow.mistvalelauncher",
         m_root.string() + "/Local App Data/com.fernhollow.mistvalelauncher/game"},
    };
    std::size_t launched = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        install_stand_in(c.install_folder);
#ifndef _WIN32
        auto const descriptors_before = open_descriptors();
#endif

        auto result = launch::launch_game(FakeApp{c.data_folder}, {"acc \"1\"", "ref\\1"});
        ASSERT_TRUE(result) << result.error();
        ++launched;

#ifndef _WIN32
        // Nothing of the start is kept: no descriptor, no child to reap.
        EXPECT_EQ(open_descriptors(), descriptors_before);
        EXPECT_TRUE(has_no_children());
        EXPECT_EQ(permission_bits(c.install_folder + "/session.json"), 0600u);
#endif

        auto records = m_watch->wait_for(launched);
        ASSERT_EQ(records.size(), launched) << "the game left no record";
        GameRecord const* record = nullptr;
        for (auto const& r : records)
            if (same_path(r.cwd, c.install_folder))
                record = &r;
        ASSERT_NE(record, nullptr) << "no game ran in " << c.install_folder;
        ASSERT_EQ(record->arguments.size(), 1u);
        EXPECT_TRUE(same_path(record->arguments[0], c.install_folder + "/Mistvale.exe")) << record->arguments[0];
        EXPECT_EQ(record->session, std::optional<std::string>{R"({"access":"acc \"1\"","refresh":"ref\\1"})"});
#ifndef _WIN32
        for (int fd = 0; fd <= 2; ++fd) {
            SCOPED_TRACE("standard stream " + std::to_string(fd));
            EXPECT_EQ(record->streams[static_cast<std::size_t>(fd)],
                      link_target("/proc/self/fd/" + std::to_string(fd)));
        }
        EXPECT_TRUE(has_no_children());
#endif
    }
}

TEST_F(LaunchGame, TwoLaunchesStartTwoGamesAndKeepTheSecondTokens) {
    fs::path const install_folder = m_data_folder / "game";
    install_stand_in(install_folder);

    ASSERT_TRUE(launch::launch_game(app(), {"first-a", "first-r"}));
    ASSERT_TRUE(launch::launch_game(app(), {"second-a", "second-r"}));

    auto records = m_watch->wait_for(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].pid, records[1].pid);
    EXPECT_EQ(read_bytes(install_folder / "session.json"), R"({"access":"second-a","refresh":"second-r"})");
#ifndef _WIN32
    EXPECT_TRUE(has_no_children());
#endif
}

TEST_F(LaunchGame, SessionFileHoldsTheTokensExactly) {
    struct Case {
        char const* label;
        AuthTokens tokens;
        std::string_view bytes; // worked out by hand
    };
    Case const cases[] = {
        {"plain", {"a", "r"}, R"({"access":"a","refresh":"r"})"},
        {"quotation mark", {"a\"", "\"r"}, R"({"access":"a\"","refresh":"\"r"})"},
        {"reverse solidus", {"a\\", "\\\\"}, R"({"access":"a\\","refresh":"\\\\"})"},
        {"both empty", {"", ""}, R"({"access":"","refresh":""})"},
        {"line break and control character", {"a\nb", "\x02"}, R"({"access":"a\nb","refresh":"\u0002"})"},
        {"non-ASCII", {"café", "ключ"}, R"({"access":"café","refresh":"ключ"})"},
        {"looks like an expired token",
         {"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.x", "r"},
         R"({"access":"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.x","refresh":"r"})"},
    };
    fs::path const install_folder = m_data_folder / "game";
    fs::create_directories(install_folder);
    // A longer, world-readable file from an earlier launch is replaced whole and narrowed.
    write_bytes(install_folder / "session.json", std::string(200, 'x'));
#ifndef _WIN32
    ASSERT_EQ(::chmod((install_folder / "session.json").c_str(), 0644), 0);
#endif
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto written = launch::write_session_file(install_folder, c.tokens);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_bytes(install_folder / "session.json"), c.bytes);
#ifndef _WIN32
        EXPECT_EQ(permission_bits(install_folder / "session.json"), 0600u);
#endif
    }
}

#ifndef _WIN32
// A link in the hand-off file's place once had the tokens written into its target. (Links are
// Linux's here: making one on Windows needs a privilege players lack.)
TEST_F(LaunchGame, HandOffFileReplacesALinkInsteadOfWritingThroughIt) {
    fs::path const install_folder = m_data_folder / "game";
    fs::create_directories(install_folder);
    fs::path const target = m_root / "elsewhere.txt";
    write_bytes(target, "not for tokens");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(target.c_str(), (install_folder / "session.json").c_str()), 0);
    auto written = launch::write_session_file(install_folder, {"a", "r"});
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(fs::is_symlink(install_folder / "session.json"));
    EXPECT_EQ(read_bytes(install_folder / "session.json"), R"({"access":"a","refresh":"r"})");
    EXPECT_EQ(permission_bits(install_folder / "session.json"), 0600u);
    EXPECT_EQ(read_bytes(target), "not for tokens");
    EXPECT_EQ(permission_bits(target), 0644u);
}
#endif

TEST_F(LaunchGame, FailuresGiveTheirTextAndLeaveTheHandOffFileWhenItWasWritten) {
    std::string const install_folder = m_root.string() + "/data/com.fernhollow.mistvalelauncher/game";
#ifdef _WIN32
    // The launcher joins the names with Windows' own separator.
    std::string const executable = platform::path_text(m_data_folder / "game" / "Mistvale.exe");
#else
    std::string const executable = install_folder + "/Mistvale.exe";
#endif
    std::string const not_found = "game executable not found at " + executable;
    std::string const tokens_json = R"({"access":"a","refresh":"r"})";
    struct Case {
        char const* label;
        std::function<void()> prepare;
        test_support::ExpectedError text;
        bool session_written;
        std::optional<Result<fs::path>> data_folder = std::nullopt; // when not the usual one
    };
    Case const cases[] = {
        {"executable missing", [] {}, not_found, true},
#ifndef _WIN32
        {"executable is a dangling link",
         [&] {
             fs::create_directories(install_folder);
             fs::create_symlink(m_root / "nowhere", executable);
         },
         not_found, true},
#endif
        {"a folder named Mistvale.exe",
         [&] { fs::create_directories(executable); },
         // (Windows: ERROR_ACCESS_DENIED; Wine 8 answers ERROR_INVALID_HANDLE.)
         {"Permission denied (os error 13)", {5, 6}},
         true},
#ifndef _WIN32
        {"executable without execute permission",
         [&] {
             install_stand_in(install_folder);
             fs::permissions(executable, fs::perms::owner_read | fs::perms::owner_write);
         },
         "Permission denied (os error 13)", true},
#endif
        {"a file that is no program here",
         [&] {
             fs::create_directories(install_folder);
             write_bytes(executable, "MZ\x90");
             fs::permissions(executable, fs::perms::owner_all);
         },
         {"Exec format error (os error 8)", 193},
         true},
        {"a folder named session.json",
         [&] { fs::create_directories(install_folder + "/session.json"); },
         // (Windows: the record is written beside and moved into place, which a folder refuses.)
         {"Is a directory (os error 21)", 336},
         false},
        {"a file named game in the data folder",
         [&] {
             fs::create_directories(m_data_folder);
             write_bytes(m_data_folder / "game", "not a folder");
         },
         {"File exists (os error 17)", 183},
         false},
        {"no local data folder", [] {}, "unknown path", false, Result<fs::path>{Error{"unknown path"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_root / "data");
        c.prepare();
        FakeApp const handle{c.data_folder.value_or(Result<fs::path>{m_data_folder})};

        auto result = launch::launch_game(handle, {"a", "r"});
        ASSERT_FALSE(result);
        EXPECT_TRUE(test_support::is_error(result.error(), c.text));
        if (c.session_written)
            EXPECT_EQ(read_bytes(install_folder + "/session.json"), tokens_json);
        else
            EXPECT_FALSE(fs::is_regular_file(install_folder + "/session.json"));
#ifndef _WIN32
        EXPECT_TRUE(has_no_children());
#endif
    }
    EXPECT_TRUE(m_watch->records().empty());
}

#ifndef _WIN32
// (Links are a Linux matter here: making one on Windows needs a privilege players lack.)
TEST_F(LaunchGame, SpawnLooksTheExecutableUpThroughLinks) {
    fs::path const install_folder = m_data_folder / "game";
    install_stand_in(m_root / "elsewhere");
    fs::create_directories(install_folder);
    fs::create_symlink(m_root / "elsewhere" / "Mistvale.exe", install_folder / "Mistvale.exe");

    auto result = launch::spawn_game(install_folder);
    ASSERT_TRUE(result) << result.error();
    auto records = m_watch->wait_for(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cwd, m_root.string() + "/data/com.fernhollow.mistvalelauncher/game");
    EXPECT_EQ(records[0].session, std::nullopt);
}
#endif

TEST_F(LaunchGame, NotFoundTextIsTheNamedFormatWithThePath) {
    auto result = launch::spawn_game(m_root / "empty");
    ASSERT_FALSE(result);
    EXPECT_EQ(launch::GAME_NOT_FOUND, "game executable not found at {}");
    EXPECT_EQ(result.error(), "game executable not found at " + platform::path_text(m_root / "empty" / "Mistvale.exe"));
}

} // namespace

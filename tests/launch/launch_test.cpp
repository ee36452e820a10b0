#include "launch/launch.h"
#include "platform/platform.h"
#include "support/file_kinds.h"
#include "support/os_error.h"
#include "support/processes.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::AuthTokens;

// Bounds a whole wait_for call, not each wake-up. A launch that leaves no record costs this long
// and then fails on the count of records, so the test does not hang.
constexpr std::chrono::seconds RECORD_WAIT_LIMIT{20};

// What a case needs of the system beyond plain files and folders.
enum class Needs { Nothing, UnixFiles };

using test_support::FakeApp;
using test_support::has_no_children;
using test_support::is_same_path;
using test_support::open_descriptors;
using test_support::read_bytes;
using test_support::write_bytes;

// What the stand-in game wrote down about its own start.
struct GameRecord {
    // Kept as text, because the tests compare it with another record's pid and do no arithmetic on
    // it.
    std::string pid;
    std::string cwd;
    std::vector<std::string> arguments;
    std::array<std::string, 3> streams;
    // Empty optional when the record ends in "no-session". A session.json that exists but holds
    // nothing gives an engaged, empty string instead.
    std::optional<std::string> session;
};

// Reads "key=value" lines until it meets "session=", which takes the rest of the text. Keys it
// does not know are passed over, and so is the closing "no-session".
GameRecord parse_record(std::string const& text) {
    GameRecord record;
    std::size_t position = 0;
    while (position < text.size()) {
        // Tested before the text is cut into lines, because the session content is copied in raw
        // and may hold line breaks of its own. It is the last thing in a record, so everything
        // after these 8 characters belongs to it.
        if (text.compare(position, 8, "session=") == 0) {
            record.session = text.substr(position + 8);
            break;
        }
        // The last line may lack a line break, as "no-session" does. `end` is then npos, the
        // length passed to substr is larger than what is left, and substr stops at the end of the
        // text.
        std::size_t const end = text.find('\n', position);
        std::string const line = text.substr(position, end - position);
        position = end == std::string::npos ? text.size() : end + 1;
        // Splits at the first '=', so a value may contain more of them: "arg=a=b" gives the key
        // "arg" and the value "a=b".
        std::size_t const equals = line.find('=');
        std::string const key = line.substr(0, equals);
        std::string const value = equals == std::string::npos ? "" : line.substr(equals + 1);
        // "arg" may repeat and keeps its order. For the streams the third character is the index:
        // "fd1" gives '1' - '0' = 1, and at() throws for a character outside 0 to 2.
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

// Waits for the stand-in's records: the watch wakes us when a record appears in the folder, and
// the overall wait is bounded.
class RecordWatch {
public:
    explicit RecordWatch(fs::path folder) : m_folder(std::move(folder)), m_watch(m_folder) {}

    // Reads the folder afresh on each call. Drafts still being written end in ".draft" and are
    // skipped, and a ".record" file is complete because it got that name by a rename. The order is
    // whatever the directory iterator gives, so callers must not take it for the launch order.
    std::vector<GameRecord> records() const {
        std::vector<GameRecord> found;
        for (auto const& entry : fs::directory_iterator{m_folder})
            if (entry.path().extension() == ".record")
                found.push_back(parse_record(read_bytes(entry.path())));
        return found;
    }

    // Answers once at least `count` records exist, or what exists when the limit passes.
    std::vector<GameRecord> wait_for(std::size_t count) {
        // The steady clock keeps the limit right when the system time is changed during a run.
        auto const deadline = std::chrono::steady_clock::now() + RECORD_WAIT_LIMIT;
        // Looks before it waits, so records that are already there are answered at once. A wake-up
        // proves nothing by itself, since a draft may have caused it; the folder is simply read
        // again.
        for (;;) {
            auto found = records();
            // Cut down to whole milliseconds, so a remainder below one millisecond counts as zero
            // and ends the wait. The time is taken after the folder was read, so what is returned
            // at the limit is a fresh look.
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (found.size() >= count || left.count() <= 0)
                return found;
            m_watch.wait(left);
        }
    }

private:
    // Must stay declared before m_watch, which is constructed from it.
    fs::path m_folder;
    test_support::FolderWatch m_watch;
};

// Gives each test its own folder tree, with the records folder watched from before the first
// launch. The folder members are initialised from m_folders, so their order of declaration
// matters.
class LaunchGame : public ::testing::Test {
protected:
    // The stand-in finds its records folder only when the launcher passes its environment on.
    void SetUp() override { m_watch.emplace(m_root / "records"); }
    // Lets go of the watch while the folder it looks at still exists.
    void TearDown() override { m_watch.reset(); }

    FakeApp app() const { return FakeApp{m_data_folder}; }

    // Puts a working program in place of the game. Overwriting allows a folder that already holds
    // one, and the mode is set outright to 0755, so a start does not depend on the mode the copy
    // came out with.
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
    // Optional because it can be built only in SetUp, when the folders exist.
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
    // The cases share one records folder, so the count adds up: the second case has to wait for
    // two records, not one.
    std::size_t launched = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        install_stand_in(c.install_folder);
        auto const descriptors_before = open_descriptors();

        auto result = launch::launch_game(FakeApp{c.data_folder}, {"acc \"1\"", "ref\\1"});
        ASSERT_TRUE(result) << result.error();
        ++launched;

        // Nothing of the start is kept: no descriptor, no child to reap.
        EXPECT_EQ(open_descriptors(), descriptors_before);
        EXPECT_TRUE(has_no_children());
        if (test_support::has_unix_files()) {
            EXPECT_EQ(test_support::permission_bits(c.install_folder + "/session.json"), 0600u);
        }

        auto records = m_watch->wait_for(launched);
        ASSERT_EQ(records.size(), launched) << "the game left no record";
        // Records come in no fixed order and the earlier case's record is still there, so this
        // case's game is found by its working folder. The pointer refers into `records`, which
        // stays unchanged from here on.
        GameRecord const* record = nullptr;
        for (auto const& r : records)
            if (is_same_path(r.cwd, c.install_folder))
                record = &r;
        ASSERT_NE(record, nullptr) << "no game ran in " << c.install_folder << "; the games ran in "
                                   << ::testing::PrintToString([&] {
                                          // Lists the folders the games did run in, so a failure
                                          // shows where the game went instead.
                                          std::vector<std::string> folders;
                                          for (auto const& r : records)
                                              folders.push_back(r.cwd);
                                          return folders;
                                      }());
        // The program's own path is the sole argument: the tokens reach the game through
        // session.json, not on the command line.
        ASSERT_EQ(record->arguments.size(), 1u);
        EXPECT_TRUE(is_same_path(record->arguments[0], c.install_folder + "/Mistvale.exe")) << record->arguments[0];
        EXPECT_EQ(record->session, std::optional<std::string>{R"({"access":"acc \"1\"","refresh":"ref\\1"})"});
        // The game shares the launcher's standard streams.
        EXPECT_EQ(record->streams, test_support::standard_stream_targets());
        // Asked again now that the game has run as far as its record. The earlier check came right
        // after the start, when a child might not have ended yet.
        EXPECT_TRUE(has_no_children());
    }
}

// A second launch is not refused while the first game may still run, and it replaces the tokens.
// The file is checked for the second pair; which pair the first game read is left open.
TEST_F(LaunchGame, TwoLaunchesStartTwoGamesAndKeepTheSecondTokens) {
    fs::path const install_folder = m_data_folder / "game";
    install_stand_in(install_folder);

    ASSERT_TRUE(launch::launch_game(app(), {"first-a", "first-r"}));
    ASSERT_TRUE(launch::launch_game(app(), {"second-a", "second-r"}));

    auto records = m_watch->wait_for(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].pid, records[1].pid);
    EXPECT_EQ(read_bytes(install_folder / "session.json"), R"({"access":"second-a","refresh":"second-r"})");
    EXPECT_TRUE(has_no_children());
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
    bool const has_modes = test_support::has_unix_files();
    if (has_modes)
        test_support::set_permission_bits(install_folder / "session.json", 0644);
    // The first case meets the 200-byte file, each later one the output of the case before. A
    // missing truncation would show there too: "both empty" gives 26 bytes after the 33 of
    // "reverse solidus".
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto written = launch::write_session_file(install_folder, c.tokens);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_bytes(install_folder / "session.json"), c.bytes);
        if (has_modes) {
            EXPECT_EQ(test_support::permission_bits(install_folder / "session.json"), 0600u);
        }
    }
}

// A link in the hand-off file's place once had the tokens written into its target. (Links are
// Linux's here: making one on Windows needs a privilege players lack.)
TEST_F(LaunchGame, HandOffFileReplacesALinkInsteadOfWritingThroughIt) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::path const install_folder = m_data_folder / "game";
    fs::create_directories(install_folder);
    // Given known content and a mode other than 0600, so both a write and a change of mode that
    // went through the link would show in the last two checks.
    fs::path const target = m_root / "elsewhere.txt";
    write_bytes(target, "not for tokens");
    test_support::set_permission_bits(target, 0644);
    test_support::make_symlink(target, install_folder / "session.json");
    auto written = launch::write_session_file(install_folder, {"a", "r"});
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(fs::is_symlink(install_folder / "session.json"));
    EXPECT_EQ(read_bytes(install_folder / "session.json"), R"({"access":"a","refresh":"r"})");
    EXPECT_EQ(test_support::permission_bits(install_folder / "session.json"), 0600u);
    EXPECT_EQ(read_bytes(target), "not for tokens");
    EXPECT_EQ(test_support::permission_bits(target), 0644u);
}

// Each case starts from an empty data folder, breaks one thing, launches, and compares the error
// text. The cases with session_written set show the order of work: the tokens are on disk before
// the executable is started, so a failed start leaves them there.
TEST_F(LaunchGame, FailuresGiveTheirTextAndLeaveTheHandOffFileWhenItWasWritten) {
    std::string const install_folder = m_root.string() + "/data/com.fernhollow.mistvalelauncher/game";
    // The launcher joins the names with the system's own separator.
    std::string const executable = test_support::with_native_separators(install_folder + "/Mistvale.exe");
    std::string const not_found = "game executable not found at " + executable;
    std::string const tokens_json = R"({"access":"a","refresh":"r"})";
    struct Case {
        char const* label;
        // Runs just before the launch. The callbacks capture the test's locals by reference, which
        // works because the table is used up within the test.
        std::function<void()> prepare;
        test_support::ExpectedError text;
        bool session_written;
        // A Result, so a case can also hand the launcher an error in place of a folder, as the
        // last one does.
        std::optional<Result<fs::path>> data_folder = std::nullopt; // when not the usual one
        Needs needs = Needs::Nothing;
    };
    // An expected text is the Linux message, followed where it differs by the Windows error code
    // or codes accepted instead.
    Case const cases[] = {
        {"executable missing", [] {}, not_found, true},
        {"executable is a dangling link",
         [&] {
             fs::create_directories(install_folder);
             test_support::make_symlink(m_root / "nowhere", executable);
         },
         not_found, true, std::nullopt, Needs::UnixFiles},
        {"a folder named Mistvale.exe",
         [&] { fs::create_directories(executable); },
         // (Windows: ERROR_ACCESS_DENIED; Wine 8 answers ERROR_INVALID_HANDLE.)
         {"Permission denied (os error 13)", {5, 6}},
         true},
        {"executable without execute permission",
         [&] {
             // With no execute bit set for anyone, Linux refuses the start even to root, so the
             // case also holds in a run as root.
             install_stand_in(install_folder);
             fs::permissions(executable, fs::perms::owner_read | fs::perms::owner_write);
         },
         "Permission denied (os error 13)", true, std::nullopt, Needs::UnixFiles},
        {"a file that is no program here",
         [&] {
             fs::create_directories(install_folder);
             // Three bytes that no system can run as a program. The execute permission is granted
             // next, so the refusal comes from the content and not from the mode.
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
             // The data folder was removed before this ran and must exist again to hold the file
             // that blocks the install folder.
             fs::create_directories(m_data_folder);
             write_bytes(m_data_folder / "game", "not a folder");
         },
         {"File exists (os error 17)", 183},
         false},
        {"no local data folder", [] {}, "unknown path", false, Result<fs::path>{Error{"unknown path"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs == Needs::UnixFiles && !test_support::has_unix_files())
            continue;
        // Clears what the last case left. An old session.json would otherwise spoil the check of
        // whether this launch wrote one.
        fs::remove_all(m_root / "data");
        c.prepare();
        // Without a folder of its own a case gets the usual one. An error passes through here
        // unchanged and comes back as the launch's error.
        FakeApp const handle{c.data_folder.value_or(Result<fs::path>{m_data_folder})};

        auto result = launch::launch_game(handle, {"a", "r"});
        ASSERT_FALSE(result);
        EXPECT_TRUE(test_support::is_error(result.error(), c.text));
        // Where nothing may be written the check is for a regular file, not for existence, since
        // one case puts a folder under that very name.
        if (c.session_written) {
            EXPECT_EQ(read_bytes(install_folder + "/session.json"), tokens_json);
        } else
            EXPECT_FALSE(fs::is_regular_file(install_folder + "/session.json"));
        EXPECT_TRUE(has_no_children());
    }
    // One look after all the cases, without a wait: none of these launches may have started a
    // game.
    EXPECT_TRUE(m_watch->records().empty());
}

// (Links are a Linux matter here: making one on Windows needs a privilege players lack.)
TEST_F(LaunchGame, SpawnLooksTheExecutableUpThroughLinks) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::path const install_folder = m_data_folder / "game";
    install_stand_in(m_root / "elsewhere");
    fs::create_directories(install_folder);
    test_support::make_symlink(m_root / "elsewhere" / "Mistvale.exe", install_folder / "Mistvale.exe");

    // Calls the start step alone, with no session file written first, which is why the record
    // below has no session.
    auto result = launch::spawn_game(install_folder);
    ASSERT_TRUE(result) << result.error();
    auto records = m_watch->wait_for(1);
    ASSERT_EQ(records.size(), 1u);
    // The working folder is the one that holds the link, not "elsewhere", where the program file
    // really lies.
    EXPECT_EQ(records[0].cwd, m_root.string() + "/data/com.fernhollow.mistvalelauncher/game");
    EXPECT_EQ(records[0].session, std::nullopt);
}

// The folder "empty" is not created, so a missing folder reads the same as a missing executable.
// The constant holds "{}" where the error has the path.
TEST_F(LaunchGame, NotFoundTextIsTheNamedFormatWithThePath) {
    auto result = launch::spawn_game(m_root / "empty");
    ASSERT_FALSE(result);
    EXPECT_EQ(launch::GAME_NOT_FOUND, "game executable not found at {}");
    EXPECT_EQ(result.error(), "game executable not found at " + platform::path_text(m_root / "empty" / "Mistvale.exe"));
}

} // namespace

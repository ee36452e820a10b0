// The file and folder facilities where Linux has rules of its own: the XDG folders, Unix modes,
// the private temporary folder's ownership, FIFOs, and locks held by other processes. What every
// system shares is in files_test.cpp.
#include "platform/platform.h"
#include "support/small_disk.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::ScopedEnvironment;
using test_support::read_bytes;
using test_support::write_bytes;

// Whole error texts as the platform code gives them: the system's message, then the code in
// brackets. Tests compare them for equality, so a change of wording there has to be made here too.
constexpr std::string_view NO_SUCH_FILE = "No such file or directory (os error 2)";
constexpr std::string_view PERMISSION_DENIED = "Permission denied (os error 13)";
constexpr std::string_view FILE_EXISTS = "File exists (os error 17)";
constexpr std::string_view NOT_A_DIRECTORY = "Not a directory (os error 20)";
constexpr std::string_view IS_A_DIRECTORY = "Is a directory (os error 21)";

// Uses lstat, so a link is measured itself and not what it points to. The mask drops the file type
// and keeps the permission, set-id and sticky bits: 0100644 gives 0644. If lstat fails, the test
// is marked failed and the zeroed status gives 0.
mode_t mode_of(fs::path const& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(OsErrorText, FormatsTheSystemMessageWithTheCode) {
    struct Case {
        int code;
        std::string_view text;
    };
    Case const cases[] = {
        {ENOENT, NO_SUCH_FILE},     {EACCES, PERMISSION_DENIED}, {EEXIST, FILE_EXISTS},
        {ENOTDIR, NOT_A_DIRECTORY}, {EISDIR, IS_A_DIRECTORY},    {ENOSPC, "No space left on device (os error 28)"},
    };
    // The same number must read alike as a plain code and as an error_code of either category,
    // since the C++ library reports some errors in one and some in the other.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(platform::os_error_text(c.code), c.text);
        EXPECT_EQ(platform::os_error_text(std::error_code{c.code, std::system_category()}), c.text);
        EXPECT_EQ(platform::os_error_text(std::error_code{c.code, std::generic_category()}), c.text);
    }
    // Set directly before the call, because library calls in between may change errno.
    errno = ENOENT;
    EXPECT_EQ(platform::last_os_error_text(), NO_SUCH_FILE);
}

// Only an absolute path counts, in either variable. XDG_DATA_HOME is tried first, then HOME with
// ".local/share" added, and when neither serves the answer is an error and not a guess.
TEST(LocalDataFolder, FollowsTheXdgRulesAndSaysUnknownPathWhenNothingResolves) {
    struct Case {
        std::string_view label;
        std::optional<std::string> data_home;
        std::optional<std::string> home;
        std::optional<std::string> folder; // nullopt: "unknown path"
    };
    Case const cases[] = {
        {"absolute XDG_DATA_HOME wins", "/srv/data", "/home/ann", "/srv/data"},
        {"relative XDG_DATA_HOME is ignored", "rel/data", "/home/ann", "/home/ann/.local/share"},
        {"empty XDG_DATA_HOME is ignored", "", "/home/ann", "/home/ann/.local/share"},
        {"no XDG_DATA_HOME", std::nullopt, "/home/ann", "/home/ann/.local/share"},
        {"absolute XDG_DATA_HOME without HOME", "/srv/data", std::nullopt, "/srv/data"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
        {"relative XDG_DATA_HOME without HOME", "rel", std::nullopt, std::nullopt},
        {"relative HOME", std::nullopt, "home/ann", std::nullopt},
        {"empty HOME", std::nullopt, "", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Both variables are fixed for every case, so the environment the tests run in does not
        // decide the result. An empty value is a case apart from an unset variable.
        ScopedEnvironment const data_home{"XDG_DATA_HOME", c.data_home};
        ScopedEnvironment const home{"HOME", c.home};
        auto folder = platform::local_data_folder();
        if (c.folder) {
            ASSERT_TRUE(folder) << folder.error();
            EXPECT_EQ(*folder, fs::path{*c.folder});
        } else {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), "unknown path");
            EXPECT_EQ(folder.error(), platform::UNKNOWN_PATH);
        }
    }
}

// Points the cache folder and TMPDIR into a fresh folder. Neither "cache" nor "tmp" is created
// here: a test makes what it needs, and a "tmp" that turns up would betray a use of the shared
// folder. m_base comes first because the other members are built from it.
class PrivateTempFolder : public testing::Test {
protected:
    fs::path const m_base = fresh_folder("private-temp");
    ScopedEnvironment const m_cache{"XDG_CACHE_HOME", (m_base / "cache").string()};
    ScopedEnvironment const m_tmpdir{"TMPDIR", (m_base / "tmp").string()};
    fs::path const m_expected = m_base / "cache" / "com.fernhollow.mistvalelauncher";
};

TEST_F(PrivateTempFolder, CreatesAFolderOnlyTheUserCanEnter) {
    ::umask(022);
    auto folder = platform::private_temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, m_expected);
    // The umask of 022 alone would leave 0755, so the narrower mode is the function's own doing.
    EXPECT_EQ(mode_of(*folder), 0700u);
    struct stat status {};
    ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    // The second call finds the folder already there and must accept it, as every later run of the
    // launcher does.
    auto again = platform::private_temp_folder();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, m_expected);
}

TEST_F(PrivateTempFolder, LiesInTheUsersCacheFolderNeverInTheSharedOne) {
    struct Case {
        std::string_view label;
        std::optional<std::string> cache_home;
        std::optional<std::string> home;
        std::optional<fs::path> folder; // nullopt: "unknown path"
    };
    std::string const base = m_base.string();
    Case const cases[] = {
        {"absolute XDG_CACHE_HOME wins", base + "/xdg", base + "/home", m_base / "xdg/com.fernhollow.mistvalelauncher"},
        {"relative XDG_CACHE_HOME is ignored", "rel/cache", base + "/home",
         m_base / "home/.cache/com.fernhollow.mistvalelauncher"},
        {"no XDG_CACHE_HOME", std::nullopt, base + "/home", m_base / "home/.cache/com.fernhollow.mistvalelauncher"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
        {"relative HOME", std::nullopt, "home", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Takes the place of the fixture's value for this case, so the fallback to HOME can be
        // reached.
        ScopedEnvironment const cache_home{"XDG_CACHE_HOME", c.cache_home};
        ScopedEnvironment const home{"HOME", c.home};
        auto folder = platform::private_temp_folder();
        if (c.folder) {
            ASSERT_TRUE(folder) << folder.error();
            EXPECT_EQ(*folder, *c.folder);
            EXPECT_TRUE(fs::is_directory(*c.folder));
        } else {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), platform::UNKNOWN_PATH);
        }
    }
    // TMPDIR named this folder during all the cases, and still nothing was created there.
    EXPECT_FALSE(fs::exists(m_base / "tmp"));
}

// Another local user could once take the fixed name in /tmp first and stop every update.
TEST_F(PrivateTempFolder, IsNotStoppedByAnotherUsersFolderInTheSharedTemporaryFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    fs::path const shared = m_base / "tmp";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    // Run as root, this name ends in "-0". The folder is then given to user 65534, so it is one
    // that this process does not own.
    fs::path const taken = shared / ("com.fernhollow.mistvalelauncher-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    auto folder = platform::private_temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, m_expected);
}

TEST_F(PrivateTempFolder, NarrowsAFolderOfOursThatOthersCouldEnter) {
    fs::create_directories(m_base / "cache");
    ASSERT_EQ(::mkdir(m_expected.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so the open mode is set in a separate step. The call must
    // then bring it from 0777 back to 0700 and still succeed: a folder of our own is repaired, not
    // refused.
    ASSERT_EQ(::chmod(m_expected.c_str(), 0777), 0);
    auto folder = platform::private_temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(mode_of(m_expected), 0700u);
}

// Following the link would let whoever made it choose where the launcher's files go, so the call
// has to fail even though the target is a folder of the same user.
TEST_F(PrivateTempFolder, RefusesALinkInPlaceOfTheFolder) {
    fs::create_directories(m_base / "cache");
    fs::path const elsewhere = m_base / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), m_expected.c_str()), 0);
    auto folder = platform::private_temp_folder();
    ASSERT_FALSE(folder);
    // Opening a folder without following a link reports the link as no folder.
    EXPECT_EQ(folder.error(), NOT_A_DIRECTORY);
    // The folder the link points to is left alone.
    EXPECT_EQ(mode_of(elsewhere), 0777u);
}

TEST_F(PrivateTempFolder, RefusesAFileInPlaceOfTheFolder) {
    fs::create_directories(m_base / "cache");
    // A plain file under the folder's name gives the same text as a link does and is not replaced
    // by a folder.
    write_bytes(m_expected, "x");
    auto folder = platform::private_temp_folder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), NOT_A_DIRECTORY);
}

// This runs as root, which could enter the folder despite its 0700 mode. The refusal therefore has
// to come from a comparison of the owner, not from the system denying access.
TEST_F(PrivateTempFolder, RefusesAnotherUsersFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    fs::create_directories(m_base / "cache");
    ASSERT_EQ(::mkdir(m_expected.c_str(), 0700), 0);
    ASSERT_EQ(::chown(m_expected.c_str(), 65534, 65534), 0);
    auto folder = platform::private_temp_folder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), PERMISSION_DENIED);
}

// OwnerOnly sets the mode on new and existing files alike, while the default leaves the mode to
// the umask or to the file that is there.
TEST(WriteFile, GivesOwnerOnlyFilesMode0600EvenWhenTheyExistedOpen) {
    fs::path const base = fresh_folder("owner-only");
    ::umask(022);
    ASSERT_TRUE(platform::write_file(base / "new", "secret", platform::Access::OwnerOnly));
    EXPECT_EQ(mode_of(base / "new"), 0600u);
    // 26 bytes are replaced by the 6 of "secret", so a write that did not cut the file would leave
    // a tail.
    write_bytes(base / "old", "old content that is longer");
    ASSERT_EQ(::chmod((base / "old").c_str(), 0644), 0);
    ASSERT_TRUE(platform::write_file(base / "old", "secret", platform::Access::OwnerOnly));
    EXPECT_EQ(mode_of(base / "old"), 0600u);
    EXPECT_EQ(read_bytes(base / "old"), "secret");
    // The default follows the umask and leaves an existing mode alone.
    ASSERT_TRUE(platform::write_file(base / "plain", "x"));
    // The usual 0666 less the umask 022 gives 0644.
    EXPECT_EQ(mode_of(base / "plain"), 0644u);
    // A default write over the OwnerOnly file must not widen it again.
    ASSERT_TRUE(platform::write_file(base / "new", "again"));
    EXPECT_EQ(mode_of(base / "new"), 0600u);
}

// What the launcher reads are its own small records; anything else at their path reads as a
// damaged record, at once: a FIFO once froze the window, a 1 TiB sparse file ended the process.
TEST(ReadFile, RefusesWhatIsNoSmallRegularFileWithoutWaitingOnIt) {
    fs::path const base = fresh_folder("read-odd");
    // Nobody opens this for writing, so an ordinary blocking open for reading would wait without
    // end.
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    { std::ofstream sparse{base / "sparse", std::ios::binary}; }
    // 1 << 40 bytes is 1 TiB by the file's size, yet the file takes up next to no disk space
    // because nothing is written into it.
    fs::resize_file(base / "sparse", std::uintmax_t{1} << 40);
    write_bytes(base / "just-over", "");
    // The limit itself is still allowed: SMALL_FILE_LIMIT bytes are read whole and one byte more
    // is refused.
    fs::resize_file(base / "just-over", platform::SMALL_FILE_LIMIT + 1);
    write_bytes(base / "at-limit", std::string(platform::SMALL_FILE_LIMIT, 'x'));
    fs::create_directory(base / "folder");
    // Links are followed when reading, so the check has to apply to what was opened and not to the
    // name.
    ASSERT_EQ(::symlink((base / "fifo").c_str(), (base / "link-to-fifo").c_str()), 0);
    struct Case {
        std::string_view name;
        std::optional<std::string_view> error; // nullopt: read whole
    };
    Case const cases[] = {
        {"fifo", "Invalid argument (os error 22)"},
        {"link-to-fifo", "Invalid argument (os error 22)"},
        {"sparse", "File too large (os error 27)"},
        {"just-over", "File too large (os error 27)"},
        {"folder", IS_A_DIRECTORY},
        {"at-limit", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = platform::read_file(base / c.name);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
        } else {
            // The size shows that a file at the limit comes back complete and not cut short.
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->size(), platform::SMALL_FILE_LIMIT);
        }
    }
}

TEST(DiskSpace, ReportsWhatTheDiskHasLeft) {
    // A disk of its own with 1 MiB makes the figures exact, which they could not be on a disk that
    // other programs write to. Where it cannot be mounted the test is skipped.
    test_support::SmallDisk const disk{fresh_folder("disk-space") / "disk", 1024 * 1024};
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    auto before = platform::disk_space(disk.folder());
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->available, 1024u * 1024u);
    EXPECT_EQ(before->block_size, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    // 300 KiB is 307200 bytes, or 75 pages of 4 KiB, so with such pages nothing is lost to
    // rounding and 1048576 - 307200 = 741376 bytes remain.
    write_bytes(disk.folder() / "f", std::string(300 * 1024, 'f'));
    // The path may name a file as well as a folder; the answer is for the disk it lies on.
    auto after = platform::disk_space(disk.folder() / "f");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->available, 1024u * 1024u - 300u * 1024u);
    // The parent is missing too. The call reports that and does not fall back to the nearest
    // folder that exists.
    auto missing = platform::disk_space(disk.folder() / "missing" / "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NO_SUCH_FILE);
    EXPECT_EQ(platform::disk_full_text(), "No space left on device (os error 28)");
}

// Another process that tries to take the lock at `path` and then waits to be killed, holding
// the lock when it got it.
class LockTaker {
public:
    // Forks, lets the child try the lock and waits for its one-byte answer on the pipe. When the
    // constructor returns, the attempt is over and took_it() is final.
    explicit LockTaker(fs::path const& path) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            // The result has two layers: an error, or an optional that is empty when someone else
            // holds the lock. Both count as 'n'. The child keeps `held` in scope while it pauses,
            // so the lock stays taken until it is killed, and it must not return from here into
            // the parent's test code.
            auto held = platform::FileLock::try_lock(path);
            char const answer = held && held->has_value() ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            ::pause();
            ::_exit(0);
        }
        char answer = 0;
        // Blocks until the child has answered, which puts the attempt before whatever the test
        // does next.
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        m_took_it = answer == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Leaves no paused child behind, even when an assertion ends the test early.
    ~LockTaker() { end(); }
    // A copy would hold the same process id and end the process a second time.
    LockTaker(LockTaker const&) = delete;
    LockTaker& operator=(LockTaker const&) = delete;

    bool took_it() const { return m_took_it; }
    // Ends the process the hard way, without any of its own clean-up.
    void end() {
        // Makes a second call harmless, as when the destructor follows an explicit end(). It also
        // covers a failed fork: kill with -1 would signal every process it may reach, and with 0
        // the whole process group.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // Once waitpid has collected the child the system may give its number to another process,
        // so it must not be used again. The wait also means that the process has ended before
        // end() returns.
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_took_it = false;
};

// Another process is refused while this one holds the lock, and this one while another holds it,
// until that process ends, whatever way it ends.
TEST(FileLock, IsHeldAcrossProcessesUntilTheHolderEndsWhateverWayItEnds) {
    fs::path const path = fresh_folder("lock-processes") / "update.lock";
    // try_lock succeeds in both outcomes, with a lock or with an empty optional, so the call and
    // its value are checked separately.
    auto ours = platform::FileLock::try_lock(path);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_TRUE(ours->has_value());
    {
        // The refused process is ended with this block, before the lock here is given up, so it
        // can have no part in what follows.
        LockTaker const refused{path};
        EXPECT_FALSE(refused.took_it()) << "the lock was still held here";
    }
    // Gives up our lock by destroying it while the Result around it lives on.
    ours->reset();
    LockTaker other{path};
    EXPECT_TRUE(other.took_it());
    // A lock held elsewhere is an ordinary answer, not an error: the Result is good and the
    // optional empty.
    auto while_other_holds = platform::FileLock::try_lock(path);
    ASSERT_TRUE(while_other_holds);
    EXPECT_FALSE(while_other_holds->has_value());
    // Killed outright, so no code of the holder releases the lock. The system has to drop it
    // together with the process, and end() returns only after that process is gone.
    other.end();
    auto after_its_death = platform::FileLock::try_lock(path);
    ASSERT_TRUE(after_its_death);
    EXPECT_TRUE(after_its_death->has_value());
}

// A class of users gains its execute bit where the entry's mode has that bit and the file already
// lets the class read. For 0640 and 0100711 the readers are owner and group, so of the bits 0111
// just 0110 are added, giving 0750.
TEST(File, AddsExecutePermissionOnlyWhereTheArchiveAndTheReadBitsAllow) {
    struct Case {
        mode_t created;
        // The whole mode as an archive entry records it, with the file type in front: 0100755 is a
        // regular file with 0755.
        std::uint32_t unix_mode;
        mode_t expected;
    };
    Case const cases[] = {
        {0644, 0100755, 0755}, // a typical executable entry
        {0644, 0100644, 0644}, // no execute bits: nothing changes
        {0644, 0100700, 0744}, // owner only
        {0600, 0100755, 0700}, // others may not read, so they may not execute either
        {0640, 0100711, 0750},
    };
    fs::path const base = fresh_folder("exec");
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.created) + " " + std::to_string(c.unix_mode));
        // Each case has a file of its own, so no mode carries over from the case before.
        fs::path const path = base / std::to_string(index++);
        auto file = platform::File::create_for_writing(path);
        ASSERT_TRUE(file);
        // Sets the starting mode exactly, whatever the umask made of it at creation. The file
        // stays open, and add_execute_permission must go by this mode and not by the one it was
        // created with.
        ASSERT_EQ(::chmod(path.c_str(), c.created), 0);
        ASSERT_TRUE(file->add_execute_permission(c.unix_mode));
        ASSERT_TRUE(file->close());
        EXPECT_EQ(mode_of(path), c.expected);
    }
}

} // namespace

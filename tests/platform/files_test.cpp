#include "platform/platform.h"
#include "support/small_disk.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::ScopedEnvironment;

constexpr std::string_view NO_SUCH_FILE = "No such file or directory (os error 2)";
constexpr std::string_view PERMISSION_DENIED = "Permission denied (os error 13)";
constexpr std::string_view FILE_EXISTS = "File exists (os error 17)";
constexpr std::string_view NOT_A_DIRECTORY = "Not a directory (os error 20)";
constexpr std::string_view IS_A_DIRECTORY = "Is a directory (os error 21)";
constexpr std::string_view LINK_REFUSED = "Too many levels of symbolic links (os error 40)";

mode_t mode_of(fs::path const& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

void put(fs::path const& path, std::string const& bytes) {
    std::ofstream{path, std::ios::binary} << bytes;
}

std::string contents(fs::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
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
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(platform::os_error_text(c.code), c.text);
        EXPECT_EQ(platform::os_error_text(std::error_code{c.code, std::system_category()}), c.text);
        EXPECT_EQ(platform::os_error_text(std::error_code{c.code, std::generic_category()}), c.text);
    }
    errno = ENOENT;
    EXPECT_EQ(platform::last_os_error_text(), NO_SUCH_FILE);
}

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
    EXPECT_EQ(mode_of(*folder), 0700u);
    struct stat status {};
    ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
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
    EXPECT_FALSE(fs::exists(m_base / "tmp"));
}

// Another local user could once take the fixed name in /tmp first and stop every update.
TEST_F(PrivateTempFolder, IsNotStoppedByAnotherUsersFolderInTheSharedTemporaryFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    fs::path const shared = m_base / "tmp";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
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
    ASSERT_EQ(::chmod(m_expected.c_str(), 0777), 0);
    auto folder = platform::private_temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(mode_of(m_expected), 0700u);
}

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
    put(m_expected, "x");
    auto folder = platform::private_temp_folder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), NOT_A_DIRECTORY);
}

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

TEST(CreateDirectories, CreatesEveryMissingFolderAndAcceptsExistingOnes) {
    fs::path const base = fresh_folder("mkdir");
    fs::path const deep = base / "a" / "b c" / "d";
    ASSERT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(platform::create_directories(base));
    EXPECT_TRUE(platform::create_directories(base / "e" / "f" / ""));
    EXPECT_TRUE(fs::is_directory(base / "e" / "f"));
}

TEST(CreateDirectories, FailsWithTheOsTextWhenAFileIsInTheWay) {
    fs::path const base = fresh_folder("mkdir-file");
    put(base / "game", "not a folder");
    for (fs::path const& target : {base / "game", base / "game" / "below"}) {
        SCOPED_TRACE(target.string());
        auto created = platform::create_directories(target);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), FILE_EXISTS);
    }
    EXPECT_EQ(contents(base / "game"), "not a folder");
}

TEST(WriteFile, WritesWholeFilesAndReadsThemBack) {
    fs::path const base = fresh_folder("write");
    std::string const bytes = std::string("binary\0with nul\xFF", 17);
    ASSERT_TRUE(platform::write_file(base / "f.bin", bytes));
    auto read = platform::read_file(base / "f.bin");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes);
    // A second write replaces the whole content, also with a shorter one.
    ASSERT_TRUE(platform::write_file(base / "f.bin", "ab"));
    EXPECT_EQ(contents(base / "f.bin"), "ab");
    ASSERT_TRUE(platform::write_file(base / "empty", ""));
    auto empty = platform::read_file(base / "empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
    // Larger than one read buffer.
    std::string const large(100000, 'z');
    ASSERT_TRUE(platform::write_file(base / "large", large));
    auto large_read = platform::read_file(base / "large");
    ASSERT_TRUE(large_read);
    EXPECT_EQ(*large_read, large);
}

TEST(WriteFile, GivesOwnerOnlyFilesMode0600EvenWhenTheyExistedOpen) {
    fs::path const base = fresh_folder("owner-only");
    ::umask(022);
    ASSERT_TRUE(platform::write_file(base / "new", "secret", platform::Access::OwnerOnly));
    EXPECT_EQ(mode_of(base / "new"), 0600u);
    put(base / "old", "old content that is longer");
    ASSERT_EQ(::chmod((base / "old").c_str(), 0644), 0);
    ASSERT_TRUE(platform::write_file(base / "old", "secret", platform::Access::OwnerOnly));
    EXPECT_EQ(mode_of(base / "old"), 0600u);
    EXPECT_EQ(contents(base / "old"), "secret");
    // The default follows the umask and leaves an existing mode alone.
    ASSERT_TRUE(platform::write_file(base / "plain", "x"));
    EXPECT_EQ(mode_of(base / "plain"), 0644u);
    ASSERT_TRUE(platform::write_file(base / "new", "again"));
    EXPECT_EQ(mode_of(base / "new"), 0600u);
}

// A link planted at a record's path (launcher_session.json, session.json) once had its target
// overwritten with tokens and narrowed to 0600.
TEST(WriteFile, ReplacesALinkAtThePathInsteadOfWritingThroughIt) {
    fs::path const base = fresh_folder("write-link");
    put(base / "target", "someone else's file");
    ASSERT_EQ(::chmod((base / "target").c_str(), 0644), 0);
    for (auto access : {platform::Access::OwnerOnly, platform::Access::Default}) {
        SCOPED_TRACE(access == platform::Access::OwnerOnly ? "owner only" : "default");
        fs::remove(base / "record.json");
        ASSERT_EQ(::symlink((base / "target").c_str(), (base / "record.json").c_str()), 0);
        ASSERT_TRUE(platform::write_file(base / "record.json", "{\"access\":\"a\"}", access));
        EXPECT_FALSE(fs::is_symlink(base / "record.json"));
        EXPECT_EQ(contents(base / "record.json"), "{\"access\":\"a\"}");
        EXPECT_EQ(contents(base / "target"), "someone else's file");
        EXPECT_EQ(mode_of(base / "target"), 0644u);
    }
    // A link to nothing is replaced just as well, and creates nothing where it pointed.
    ASSERT_EQ(::symlink((base / "nowhere").c_str(), (base / "dangling.json").c_str()), 0);
    ASSERT_TRUE(platform::write_file(base / "dangling.json", "x", platform::Access::OwnerOnly));
    EXPECT_FALSE(fs::exists(base / "nowhere"));
    EXPECT_EQ(mode_of(base / "dangling.json"), 0600u);
}

TEST(WriteFile, LeavesNothingButTheFileItself) {
    fs::path const base = fresh_folder("write-clean");
    ASSERT_TRUE(platform::write_file(base / "a.json", "one"));
    ASSERT_TRUE(platform::write_file(base / "a.json", "two", platform::Access::OwnerOnly));
    EXPECT_FALSE(platform::write_file(base / "folder" / "x", "three"));
    fs::create_directory(base / "dir.json");
    EXPECT_FALSE(platform::write_file(base / "dir.json", "four"));
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{base})
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "dir.json"}));
    EXPECT_TRUE(fs::is_empty(base / "dir.json"));
}

// A write that fails part-way (here: the disk fills) leaves the old content whole, never a torn
// file, and takes back the space the new content had taken.
TEST(WriteFile, AFailedWriteLeavesTheOldContentWhole) {
    test_support::SmallDisk const disk{fresh_folder("write-full") / "disk", 64 * 1024};
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    fs::path const record = disk.folder() / "launcher_session.json";
    ASSERT_TRUE(platform::write_file(record, "old tokens", platform::Access::OwnerOnly));
    auto written = platform::write_file(record, std::string(256 * 1024, 'n'), platform::Access::OwnerOnly);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
    EXPECT_EQ(contents(record), "old tokens");
    EXPECT_EQ(std::distance(fs::directory_iterator{disk.folder()}, fs::directory_iterator{}), 1);
}

// What the launcher reads are its own small records; anything else at their path reads as a
// damaged record, at once: a FIFO once froze the window, a 1 TiB sparse file ended the process.
TEST(ReadFile, RefusesWhatIsNoSmallRegularFileWithoutWaitingOnIt) {
    fs::path const base = fresh_folder("read-odd");
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    { std::ofstream sparse{base / "sparse", std::ios::binary}; }
    fs::resize_file(base / "sparse", std::uintmax_t{1} << 40);
    put(base / "just-over", "");
    fs::resize_file(base / "just-over", platform::SMALL_FILE_LIMIT + 1);
    put(base / "at-limit", std::string(platform::SMALL_FILE_LIMIT, 'x'));
    fs::create_directory(base / "folder");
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
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->size(), platform::SMALL_FILE_LIMIT);
        }
    }
}

TEST(DiskSpace, ReportsWhatTheDiskHasLeft) {
    test_support::SmallDisk const disk{fresh_folder("disk-space") / "disk", 1024 * 1024};
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    auto before = platform::disk_space(disk.folder());
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->available, 1024u * 1024u);
    EXPECT_EQ(before->block_size, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    put(disk.folder() / "f", std::string(300 * 1024, 'f'));
    auto after = platform::disk_space(disk.folder() / "f");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->available, 1024u * 1024u - 300u * 1024u);
    auto missing = platform::disk_space(disk.folder() / "missing" / "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NO_SUCH_FILE);
    EXPECT_EQ(platform::disk_full_text(), "No space left on device (os error 28)");
}

TEST(FileLock, OneHolderAtATimeAlsoWithinOneProcess) {
    fs::path const base = fresh_folder("lock");
    fs::path const path = base / "update.lock";
    {
        auto first = platform::FileLock::try_lock(path);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->has_value());
        auto second = platform::FileLock::try_lock(path);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->has_value());
        // Moving the lock keeps it held.
        platform::FileLock moved = std::move(**first);
        auto third = platform::FileLock::try_lock(path);
        ASSERT_TRUE(third);
        EXPECT_FALSE(third->has_value());
    }
    auto again = platform::FileLock::try_lock(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->has_value());
    // Across processes alike: another process is refused while this one holds the lock, and this
    // one while another holds it, until that process ends, whatever way it ends.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto held = platform::FileLock::try_lock(path);
        char const byte = held && held->has_value() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'n') << "the lock was still held here";
    again->reset();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    int ready_again[2];
    ASSERT_EQ(::pipe(ready_again), 0);
    pid_t const second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        auto held = platform::FileLock::try_lock(path);
        char const answer = held && held->has_value() ? 'y' : 'n';
        (void)!::write(ready_again[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_EQ(::read(ready_again[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    auto while_other_holds = platform::FileLock::try_lock(path);
    ASSERT_TRUE(while_other_holds);
    EXPECT_FALSE(while_other_holds->has_value());
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    auto after_its_death = platform::FileLock::try_lock(path);
    ASSERT_TRUE(after_its_death);
    EXPECT_TRUE(after_its_death->has_value());
    for (int fd : {ready[0], ready[1], ready_again[0], ready_again[1]})
        ::close(fd);

    auto refused = platform::FileLock::try_lock(base / "missing" / "update.lock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NO_SUCH_FILE);
}

TEST(FileOperations, FailWithTheOsText) {
    fs::path const base = fresh_folder("failures");
    fs::create_directory(base / "folder");
    struct Case {
        std::string_view label;
        Result<void> result;
        std::string_view error;
    };
    auto const as_void = [](auto result) -> Result<void> {
        if (!result)
            return Error{result.error()};
        return {};
    };
    Case const cases[] = {
        {"read a missing file", as_void(platform::read_file(base / "missing")), NO_SUCH_FILE},
        {"read a folder", as_void(platform::read_file(base / "folder")), IS_A_DIRECTORY},
        {"write into a missing folder", platform::write_file(base / "nowhere" / "f", "x"), NO_SUCH_FILE},
        {"write over a folder", platform::write_file(base / "folder", "x"), IS_A_DIRECTORY},
        {"remove a missing file", platform::remove_file(base / "missing"), NO_SUCH_FILE},
        {"remove a folder", platform::remove_file(base / "folder"), IS_A_DIRECTORY},
        {"query a missing path", platform::query_attributes(base / "missing"), NO_SUCH_FILE},
        {"query below a missing folder", platform::query_attributes(base / "missing" / "x"), NO_SUCH_FILE},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.error);
    }
    EXPECT_TRUE(fs::is_directory(base / "folder"));
}

TEST(FileOperations, RemoveAndQueryFollowTheirRules) {
    fs::path const base = fresh_folder("remove");
    put(base / "f", "x");
    EXPECT_TRUE(platform::query_attributes(base / "f"));
    EXPECT_TRUE(platform::query_attributes(base));
    ASSERT_TRUE(platform::remove_file(base / "f"));
    EXPECT_FALSE(fs::exists(base / "f"));
    // The query follows links: a link to nothing is no file.
    ASSERT_EQ(::symlink((base / "gone").c_str(), (base / "dangling").c_str()), 0);
    auto queried = platform::query_attributes(base / "dangling");
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error(), NO_SUCH_FILE);
}

TEST(File, ReadsAtOffsetsAndAppendsWrites) {
    fs::path const base = fresh_folder("file");
    auto file = platform::File::create_for_writing(base / "f");
    ASSERT_TRUE(file) << file.error();
    std::string const first = "hello ";
    std::string const second = "world";
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span{first})));
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span{second})));
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());

    auto reader = platform::File::open_for_reading(base / "f");
    ASSERT_TRUE(reader) << reader.error();
    auto size = reader->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 11u);
    std::byte buffer[5];
    auto count = reader->read_at(6, buffer);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "world");
    count = reader->read_at(9, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    count = reader->read_at(11, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    count = reader->read_at(1000, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);

    // A moved file keeps its descriptor; the source is closed.
    platform::File moved = std::move(*reader);
    EXPECT_TRUE(moved.is_open());
    EXPECT_FALSE(reader->is_open());
    count = moved.read_at(0, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "hello");
}

TEST(File, DoNotFollowRefusesALinkAndLeavesItsTargetAlone) {
    fs::path const base = fresh_folder("nofollow");
    put(base / "target", "precious");
    ASSERT_EQ(::symlink((base / "target").c_str(), (base / "link").c_str()), 0);

    auto reader = platform::File::open_for_reading(base / "link", platform::Links::DoNotFollow);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), LINK_REFUSED);
    auto writer =
        platform::File::create_for_writing(base / "link", platform::Access::Default, platform::Links::DoNotFollow);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), LINK_REFUSED);
    EXPECT_EQ(contents(base / "target"), "precious");

    // Following is the default, and a plain file opens either way.
    auto followed = platform::File::open_for_reading(base / "link");
    ASSERT_TRUE(followed) << followed.error();
    auto direct = platform::File::open_for_reading(base / "target", platform::Links::DoNotFollow);
    ASSERT_TRUE(direct) << direct.error();
    auto created =
        platform::File::create_for_writing(base / "new", platform::Access::OwnerOnly, platform::Links::DoNotFollow);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(mode_of(base / "new"), 0600u);
}

TEST(File, AddsExecutePermissionOnlyWhereTheArchiveAndTheReadBitsAllow) {
    struct Case {
        mode_t created;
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
        fs::path const path = base / std::to_string(index++);
        auto file = platform::File::create_for_writing(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(::chmod(path.c_str(), c.created), 0);
        ASSERT_TRUE(file->add_execute_permission(c.unix_mode));
        ASSERT_TRUE(file->close());
        EXPECT_EQ(mode_of(path), c.expected);
    }
}

} // namespace

// The file and folder facilities that every system offers alike. Where the system words a failure
// its own way, a row names Linux's exact text and the Windows code; on Windows the text must then
// be "<the system's message> (os error N)" (Wine's messages are neither Linux's nor Windows').
#include "platform/platform.h"
#include "support/file_kinds.h"
#include "support/os_error.h"
#include "support/small_disk.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::names_in;
using test_support::ExpectedError;
using test_support::is_error;
using test_support::read_bytes;
using test_support::write_bytes;

// (Windows: ERROR_DIRECTORY_NOT_SUPPORTED, its "is a directory", which MinGW's headers do not name.)
ExpectedError const IS_A_DIRECTORY{"Is a directory (os error 21)", 336};
// Code 2 stands for a missing last name in an existing folder. Windows reports a missing parent
// folder with code 3, so rows for that case spell out their own pair; on Linux both share one
// text.
ExpectedError const NO_SUCH_FILE{"No such file or directory (os error 2)", 2};

TEST(CreateDirectories, CreatesEveryMissingFolderAndAcceptsExistingOnes) {
    fs::path const base = fresh_folder("mkdir");
    // The name is UTF-8 text with a space and a letter beyond ASCII. It goes through
    // path_from_text because a narrow string handed straight to fs::path on Windows is read in the
    // system's code page, not as UTF-8.
    fs::path const deep = base / "a" / platform::path_from_text("b \xC3\xA7") / "d";
    ASSERT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // Second call on the same path: nothing is left to create, and that must count as success, not
    // as "already exists".
    EXPECT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(platform::create_directories(base));
    // Appending "" ends the path in a separator, so its last component is empty. The call must
    // still create "f" and not stumble over the empty name.
    EXPECT_TRUE(platform::create_directories(base / "e" / "f" / ""));
    EXPECT_TRUE(fs::is_directory(base / "e" / "f"));
    // Forward slashes separate on every system.
    EXPECT_TRUE(platform::create_directories(platform::path_text(base) + "/g/h"));
    EXPECT_TRUE(fs::is_directory(base / "g" / "h"));
}

// Two positions of the obstacle give the same error: the file is the last name of the target, or
// it stands where a parent folder is needed. A bare mkdir below a file would report "Not a
// directory" on Linux, so the second target pins down that the obstacle itself is what gets
// reported.
TEST(CreateDirectories, FailsWithTheOsTextWhenAFileIsInTheWay) {
    fs::path const base = fresh_folder("mkdir-file");
    write_bytes(base / "game", "not a folder");
    for (fs::path const& target : {base / "game", base / "game" / "below"}) {
        SCOPED_TRACE(platform::path_text(target));
        auto created = platform::create_directories(target);
        ASSERT_FALSE(created);
        EXPECT_TRUE(is_error(created.error(), {"File exists (os error 17)", 183}));
    }
    // The failed calls must not have removed or replaced the file to make room for a folder.
    EXPECT_EQ(read_bytes(base / "game"), "not a folder");
}

TEST(WriteFile, WritesWholeFilesAndReadsThemBack) {
    fs::path const base = fresh_folder("write");
    // The length is given because the text holds a NUL: without it the string would stop after
    // "binary". 6 letters, the NUL, 8 for "with nul", \xFF, \r and \n make 18 bytes, and the 19th
    // is the literal's own terminator, so the content also ends in a NUL. The \r\n would expose
    // any text-mode translation.
    std::string const bytes = std::string("binary\0with nul\xFF\r\n", 19);
    ASSERT_TRUE(platform::write_file(base / "f.bin", bytes));
    auto read = platform::read_file(base / "f.bin");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes);
    // A second write replaces the whole content, also with a shorter one and for the owner only.
    ASSERT_TRUE(platform::write_file(base / "f.bin", "ab"));
    // 2 bytes over the earlier 19: if the old file were overwritten without being cut, its tail
    // would show up here.
    EXPECT_EQ(read_bytes(base / "f.bin"), "ab");
    ASSERT_TRUE(platform::write_file(base / "f.bin", "c", platform::Access::OwnerOnly));
    EXPECT_EQ(read_bytes(base / "f.bin"), "c");
    ASSERT_TRUE(platform::write_file(base / "empty", ""));
    auto empty = platform::read_file(base / "empty");
    ASSERT_TRUE(empty) << empty.error();
    // An empty file is a successful read of no bytes, distinct from a failure.
    EXPECT_EQ(*empty, "");
    // Larger than one read buffer.
    std::string const large(100000, 'z');
    ASSERT_TRUE(platform::write_file(base / "large", large));
    auto large_read = platform::read_file(base / "large");
    ASSERT_TRUE(large_read);
    EXPECT_EQ(*large_read, large);
}

// A link planted at a record's path (launcher_session.json, session.json) once had its target
// overwritten with tokens and narrowed to the owner.
TEST(WriteFile, ReplacesALinkAtThePathInsteadOfWritingThroughIt) {
    fs::path const base = fresh_folder("write-link");
    write_bytes(base / "target", "someone else's file");
    bool const has_modes = test_support::has_unix_files();
    // 0644 lets others read, so a write that narrowed the link's target to its owner would show as
    // a changed mode.
    if (has_modes)
        test_support::set_permission_bits(base / "target", 0644);
    for (auto access : {platform::Access::OwnerOnly, platform::Access::Default}) {
        SCOPED_TRACE(access == platform::Access::OwnerOnly ? "owner only" : "default");
        // The first pass leaves a regular file here, which would stop the second pass from making
        // its link. On the first pass there is nothing to remove, which fs::remove accepts without
        // an error.
        fs::remove(base / "record.json");
        // An engaged optional carries the reason why no link could be made. The skip leaves the
        // whole test, not just this pass.
        if (auto const reason = test_support::try_make_symlink(base / "target", base / "record.json"))
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(platform::write_file(base / "record.json", "{\"access\":\"a\"}", access));
        // is_symlink looks at the path itself. Reading the content alone would not tell the cases
        // apart, since a read goes through a link as well.
        EXPECT_FALSE(fs::is_symlink(base / "record.json"));
        EXPECT_EQ(read_bytes(base / "record.json"), "{\"access\":\"a\"}");
        EXPECT_EQ(read_bytes(base / "target"), "someone else's file");
        if (has_modes) {
            EXPECT_EQ(test_support::permission_bits(base / "target"), 0644u);
        }
    }
    // A link to nothing is replaced just as well, and creates nothing where it pointed.
    if (auto const reason = test_support::try_make_symlink(base / "nowhere", base / "dangling.json"))
        GTEST_SKIP() << *reason;
    ASSERT_TRUE(platform::write_file(base / "dangling.json", "x", platform::Access::OwnerOnly));
    // A write that went through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(base / "nowhere"));
    if (has_modes) {
        EXPECT_EQ(test_support::permission_bits(base / "dangling.json"), 0600u);
    }
}

TEST(WriteFile, LeavesNothingButTheFileItself) {
    fs::path const base = fresh_folder("write-clean");
    ASSERT_TRUE(platform::write_file(base / "a.json", "one"));
    ASSERT_TRUE(platform::write_file(base / "a.json", "two", platform::Access::OwnerOnly));
    EXPECT_EQ(read_bytes(base / "a.json"), "two");
    // write_file does not create missing parent folders; the listing below confirms that "folder"
    // did not appear.
    EXPECT_FALSE(platform::write_file(base / "folder" / "x", "three"));
    fs::create_directory(base / "dir.json");
    EXPECT_FALSE(platform::write_file(base / "dir.json", "four"));
    // The listing comes after two successful and two failed writes, so a leftover helper file from
    // any of them in this folder would appear as an extra name.
    EXPECT_EQ(names_in(base), (std::vector<std::string>{"a.json", "dir.json"}));
    EXPECT_TRUE(fs::is_empty(base / "dir.json"));
}

// A write that fails part-way (here: the disk fills) leaves the old content whole, never a torn
// file, and takes back the space the new content had taken.
TEST(WriteFile, AFailedWriteLeavesTheOldContentWhole) {
    // The whole disk holds 64 KiB, so the 10 bytes of "old tokens" fit while the 256 KiB written
    // next cannot, however much the file system takes for itself.
    test_support::SmallDisk const disk{fresh_folder("write-full") / "disk", 64 * 1024};
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    fs::path const record = disk.folder() / "launcher_session.json";
    ASSERT_TRUE(platform::write_file(record, "old tokens", platform::Access::OwnerOnly));
    auto written = platform::write_file(record, std::string(256 * 1024, 'n'), platform::Access::OwnerOnly);
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_error(written.error(), {"No space left on device (os error 28)", 112}));
    EXPECT_EQ(read_bytes(record), "old tokens");
    // Only the record may remain: a partly written file left behind would keep occupying the full
    // disk.
    EXPECT_EQ(names_in(disk.folder()), std::vector<std::string>{"launcher_session.json"});
}

TEST(FileOperations, FailWithTheOsText) {
    fs::path const base = fresh_folder("failures");
    fs::create_directory(base / "folder");
    struct Case {
        std::string_view label;
        Result<void> result;
        ExpectedError error;
    };
    // read_file's result carries content while the other calls return Result<void>. This drops the
    // content and keeps the error, so that all rows fit one table.
    auto const as_void = [](auto result) -> Result<void> {
        if (!result)
            return Error{result.error()};
        return {};
    };
    // The operations run here, in row order, while the array is being initialised; the loop below
    // only compares stored results. A new row therefore sees whatever the rows above it did to the
    // folder.
    Case const cases[] = {
        {"read a missing file", as_void(platform::read_file(base / "missing")), NO_SUCH_FILE},
        {"read a folder", as_void(platform::read_file(base / "folder")), IS_A_DIRECTORY},
        {"write into a missing folder",
         platform::write_file(base / "nowhere" / "f", "x"),
         {"No such file or directory (os error 2)", 3}},
        {"write over a folder", platform::write_file(base / "folder", "x"), IS_A_DIRECTORY},
        {"remove a missing file", platform::remove_file(base / "missing"), NO_SUCH_FILE},
        // (Windows: ERROR_ACCESS_DENIED.)
        {"remove a folder", platform::remove_file(base / "folder"), {"Is a directory (os error 21)", 5}},
        {"query a missing path", platform::query_attributes(base / "missing"), NO_SUCH_FILE},
        {"query below a missing folder",
         platform::query_attributes(base / "missing" / "x"),
         {"No such file or directory (os error 2)", 3}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.result);
        EXPECT_TRUE(is_error(c.result.error(), c.error));
    }
    // Checked last, since rows above tried to read, overwrite and remove this folder.
    EXPECT_TRUE(fs::is_directory(base / "folder"));
}

TEST(FileOperations, RemoveAndQueryFollowTheirRules) {
    fs::path const base = fresh_folder("remove");
    write_bytes(base / "f", "x");
    EXPECT_TRUE(platform::query_attributes(base / "f"));
    // A folder passes the look-up (the launch then fails at the start).
    EXPECT_TRUE(platform::query_attributes(base));
    ASSERT_TRUE(platform::remove_file(base / "f"));
    EXPECT_FALSE(fs::exists(base / "f"));
}

TEST(FileOperations, QueryFollowsLinksSoALinkToNothingIsNoFile) {
    fs::path const base = fresh_folder("query-link");
    if (auto const reason = test_support::try_make_symlink(base / "gone", base / "dangling"))
        GTEST_SKIP() << *reason;
    // The link itself exists, so a query that examined the link would succeed. The error must be
    // the same as for a path that is missing altogether.
    auto queried = platform::query_attributes(base / "dangling");
    ASSERT_FALSE(queried);
    EXPECT_TRUE(is_error(queried.error(), NO_SUCH_FILE));
}

TEST(File, ReadsAtOffsetsAndAppendsWrites) {
    fs::path const base = fresh_folder("file");
    auto file = platform::File::create_for_writing(base / "f");
    ASSERT_TRUE(file) << file.error();
    std::string const first = "hello ";
    std::string const second = "world";
    // as_bytes only views the characters, so the text lives in a named string that outlasts the
    // call.
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span{first})));
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span{second})));
    // Asking for execute permission leaves the content alone (and on Windows, where it is no
    // attribute, changes nothing at all).
    ASSERT_TRUE(file->add_execute_permission(0100755));
    // Closed explicitly, so that a failure to close is reported and the content is read back only
    // after the handle is gone.
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(read_bytes(base / "f"), "hello world");

    auto reader = platform::File::open_for_reading(base / "f");
    ASSERT_TRUE(reader) << reader.error();
    auto size = reader->size();
    ASSERT_TRUE(size);
    // 6 bytes of "hello " and 5 of "world": the second write continued where the first ended.
    EXPECT_EQ(*size, 11u);
    std::byte buffer[5];
    // Out of order, to show that each read names its own position.
    auto count = reader->read_at(6, buffer);
    ASSERT_TRUE(count);
    // The count is asserted before the buffer is compared, because a short read would leave older
    // bytes in the rest of it.
    ASSERT_EQ(*count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "world");
    count = reader->read_at(0, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "hello");
    // From offset 9 only 2 of the 11 bytes remain, so the 5-byte buffer is filled in part. That is
    // a success with a smaller count, not an error.
    count = reader->read_at(9, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    // The end itself, a little beyond it, and 8 GiB. The last needs more than 32 bits: cut to 32
    // it would become offset 0 and return 5 bytes instead of none.
    for (std::uint64_t past_end : {std::uint64_t{11}, std::uint64_t{1000}, std::uint64_t{1} << 33}) {
        count = reader->read_at(past_end, buffer);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, 0u);
    }

    // A moved file keeps its descriptor; the source is closed.
    platform::File moved = std::move(*reader);
    EXPECT_TRUE(moved.is_open());
    // Reading the moved-from object is deliberate: it must report itself closed, so that two
    // objects never claim the same descriptor.
    EXPECT_FALSE(reader->is_open());
    count = moved.read_at(0, buffer);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "hello");
}

TEST(File, CreatingEmptiesAnExistingFileAndLetsOthersRead) {
    fs::path const base = fresh_folder("create");
    write_bytes(base / "f", "old content that is longer");
    // Both link modes must empty a plain file alike; "new" is shorter than the old content, so any
    // remainder would show.
    for (auto links : {platform::Links::Follow, platform::Links::DoNotFollow}) {
        auto file = platform::File::create_for_writing(base / "f", platform::Access::Default, links);
        ASSERT_TRUE(file) << file.error();
        std::string const text = "new";
        ASSERT_TRUE(file->write_all(std::as_bytes(std::span{text})));
        // Another reader may look while the file is open, as the unpacking's reader does.
        auto reader = platform::File::open_for_reading(base / "f");
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_TRUE(file->close());
        EXPECT_EQ(read_bytes(base / "f"), "new");
        // Puts the long content back for the next pass, which would otherwise start from "new" and
        // could not show that creating empties the file.
        write_bytes(base / "f", "old content that is longer");
    }
}

TEST(File, DoNotFollowRefusesALinkAndLeavesItsTargetAlone) {
    fs::path const base = fresh_folder("nofollow");
    write_bytes(base / "target", "precious");
    if (auto const reason = test_support::try_make_symlink(base / "target", base / "link"))
        GTEST_SKIP() << *reason;
    // (Windows: ERROR_STOPPED_ON_SYMLINK.)
    ExpectedError const link_refused{"Too many levels of symbolic links (os error 40)", 681};

    auto reader = platform::File::open_for_reading(base / "link", platform::Links::DoNotFollow);
    ASSERT_FALSE(reader);
    EXPECT_TRUE(is_error(reader.error(), link_refused));
    // Creating empties an existing file, so following the link here would already destroy the
    // target's content before anything is written.
    auto writer =
        platform::File::create_for_writing(base / "link", platform::Access::Default, platform::Links::DoNotFollow);
    ASSERT_FALSE(writer);
    EXPECT_TRUE(is_error(writer.error(), link_refused));
    EXPECT_EQ(read_bytes(base / "target"), "precious");

    // Following is the default, and a plain file opens either way.
    auto followed = platform::File::open_for_reading(base / "link");
    ASSERT_TRUE(followed) << followed.error();
    auto direct = platform::File::open_for_reading(base / "target", platform::Links::DoNotFollow);
    ASSERT_TRUE(direct) << direct.error();
    auto created =
        platform::File::create_for_writing(base / "new", platform::Access::OwnerOnly, platform::Links::DoNotFollow);
    ASSERT_TRUE(created) << created.error();
    // The owner-only mode must also reach a file created with DoNotFollow.
    if (test_support::has_unix_files()) {
        EXPECT_EQ(test_support::permission_bits(base / "new"), 0600u);
    }
}

TEST(FileLock, OneHolderAtATimeAlsoWithinOneProcess) {
    fs::path const base = fresh_folder("lock");
    fs::path const path = base / "update.lock";
    {
        // try_lock has three outcomes: an error when the lock file cannot be used, an empty
        // optional when someone else holds the lock, and a FileLock when it was taken. Hence the
        // two assertions, one for each layer.
        auto first = platform::FileLock::try_lock(path);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->has_value());
        // The rival attempt comes from the same process. Locks that belong to a process as a
        // whole, such as fcntl's record locks on Linux, would let it through.
        auto second = platform::FileLock::try_lock(path);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->has_value());
        // Moving the lock keeps it held.
        platform::FileLock moved = std::move(**first);
        // Destroys the moved-from lock while "moved" lives on. If that destructor still released
        // anything, the third attempt would succeed.
        first->reset();
        auto third = platform::FileLock::try_lock(path);
        ASSERT_TRUE(third) << third.error();
        EXPECT_FALSE(third->has_value());
        // The lock file stays readable to others, as the lock alone is exclusive.
        EXPECT_EQ(read_bytes(path), "");
    }
    // Released with its holder; also a moved-over lock lets go of the one it held before.
    auto again = platform::FileLock::try_lock(path);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->has_value());
    auto other = platform::FileLock::try_lock(base / "other.lock");
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->has_value());
    **again = std::move(**other);
    // Succeeds only if the move assignment above released update.lock, which "again" held until
    // then.
    auto after_move = platform::FileLock::try_lock(path);
    ASSERT_TRUE(after_move) << after_move.error();
    EXPECT_TRUE(after_move->has_value());
    // The other half of the move: other.lock now belongs to "again" and must have stayed held on
    // the way.
    auto still_held = platform::FileLock::try_lock(base / "other.lock");
    ASSERT_TRUE(still_held) << still_held.error();
    EXPECT_FALSE(still_held->has_value());

    struct Case {
        std::string_view label;
        fs::path path;
        ExpectedError error;
    };
    fs::create_directory(base / "folder.lock");
    // These rows must come back as errors and not as an empty optional, so that a caller can tell
    // a lock that cannot be taken at all from one held elsewhere. Unlike the table in
    // FileOperations, this one stores paths, and the calls are made in the loop.
    Case const cases[] = {
        {"below a missing folder", base / "missing" / "update.lock", {"No such file or directory (os error 2)", 3}},
        {"a folder in its place", base / "folder.lock", IS_A_DIRECTORY},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = platform::FileLock::try_lock(c.path);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(is_error(refused.error(), c.error));
    }
}

} // namespace

// Making folders and files by name in an open folder, and the cursor an unpacking walks with. Where
// the system words a failure its own way, a row names Linux's exact text and the Windows code.
#include "platform/platform.h"
#include "support/file_kinds.h"
#include "support/os_error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::names_in;
using test_support::ExpectedError;
using test_support::is_error;
using test_support::read_bytes;
using test_support::write_bytes;

using Names = std::vector<fs::path>;

// Creates the file `name` in the cursor's current folder holding `bytes`.
::testing::AssertionResult create(platform::FolderCursor& cursor, fs::path const& name, std::string const& bytes) {
    auto file = cursor.create_file(name);
    if (!file)
        return ::testing::AssertionFailure() << "creating " << name << ": " << file.error();
    if (auto written = file->write_all(std::as_bytes(std::span{bytes})); !written)
        return ::testing::AssertionFailure() << "writing " << name << ": " << written.error();
    if (auto closed = file->close(); !closed)
        return ::testing::AssertionFailure() << "closing " << name << ": " << closed.error();
    return ::testing::AssertionSuccess();
}

TEST(FolderCursor, MakesTheFoldersItEntersDownUpAndAsideAndCreatesFilesInTheLastOne) {
    // The root and the folder above it are missing at first, as a first install's are.
    fs::path const root = fresh_folder("cursor") / "games" / "install";
    platform::FolderCursor cursor{root};
    struct Step {
        Names folder;
        fs::path file;
    };
    std::vector<Step> const steps = {
        {{}, "top.txt"},
        {{"a", "b", "c"}, "deep.txt"},
        // In the current folder again, below it, above it, beside it and beside one of its parents.
        {{"a", "b", "c"}, "again.txt"},
        {{"a", "b", "c", "d"}, "deeper.txt"},
        {{"a"}, "up.txt"},
        {{"a", "x"}, "aside.txt"},
        {{"a", "b", "y", "z"}, "cousin.txt"},
        {{"q"}, "other.txt"},
        {{}, "root-again.txt"},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.file.string());
        ASSERT_TRUE(cursor.enter(step.folder));
        ASSERT_TRUE(create(cursor, step.file, step.file.string()));
        fs::path folder = root;
        for (auto const& name : step.folder)
            folder /= name;
        EXPECT_EQ(read_bytes(folder / step.file), step.file.string());
    }
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"a", "q", "root-again.txt", "top.txt"}));
    EXPECT_EQ(names_in(root / "a"), (std::vector<std::string>{"b", "up.txt", "x"}));
    EXPECT_EQ(names_in(root / "a" / "b"), (std::vector<std::string>{"c", "y"}));
    EXPECT_EQ(names_in(root / "a" / "b" / "c"), (std::vector<std::string>{"again.txt", "d", "deep.txt"}));
    EXPECT_EQ(names_in(root / "a" / "b" / "y" / "z"), (std::vector<std::string>{"cousin.txt"}));
}

TEST(FolderCursor, CreatingAFileBeforeEnteringMakesTheRootAndEmptiesAnExistingFile) {
    fs::path const root = fresh_folder("cursor-first") / "install";
    {
        platform::FolderCursor cursor{root};
        ASSERT_TRUE(create(cursor, "game.exe", "a much longer first version"));
    }
    platform::FolderCursor cursor{root};
    // Existing folders are entered as they are.
    ASSERT_TRUE(cursor.enter(Names{}));
    ASSERT_TRUE(create(cursor, "game.exe", "new"));
    EXPECT_EQ(read_bytes(root / "game.exe"), "new");
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"game.exe"}));
}

TEST(FolderCursor, ReachesFoldersFarBeyondMaxPath) {
    fs::path const root = fresh_folder("cursor-deep");
    // 200 folders of 10 characters: a path of some 2,200, where MAX_PATH is 260.
    Names const chain(200, fs::path{"folder-abc"});
    platform::FolderCursor cursor{root};
    for (std::size_t depth = 1; depth <= chain.size(); ++depth)
        ASSERT_TRUE(cursor.enter(std::span{chain}.first(depth))) << depth;
    ASSERT_TRUE(create(cursor, "bottom.txt", "bottom"));
    // Back up half-way, then aside further up than the cursor holds folders open, then down again
    // to the bottom.
    ASSERT_TRUE(cursor.enter(std::span{chain}.first(100)));
    ASSERT_TRUE(create(cursor, "middle.txt", "middle"));
    static_assert(platform::FolderCursor::HELD_FOLDERS < 160);
    Names aside(chain.begin(), chain.begin() + 40);
    aside.push_back("aside");
    ASSERT_TRUE(cursor.enter(aside));
    ASSERT_TRUE(create(cursor, "aside.txt", "aside"));
    ASSERT_TRUE(cursor.enter(chain));
    ASSERT_TRUE(create(cursor, "bottom.txt", "again"));

    fs::path folder = root;
    for (std::size_t depth = 1; depth <= chain.size(); ++depth) {
        folder /= chain[depth - 1];
        ASSERT_TRUE(fs::is_directory(folder)) << depth;
        if (depth == 40) {
            EXPECT_EQ(read_bytes(folder / "aside" / "aside.txt"), "aside");
        }
        if (depth == 100) {
            EXPECT_EQ(read_bytes(folder / "middle.txt"), "middle");
        }
    }
    EXPECT_GT(folder.native().size(), 2000u);
    EXPECT_EQ(read_bytes(folder / "bottom.txt"), "again");
}

TEST(FolderCursor, FailsAsCreateDirectoriesWhenAFileIsInTheWayAndStandsAtTheRootAfter) {
    fs::path const root = fresh_folder("cursor-file");
    write_bytes(root / "game", "not a folder");
    platform::FolderCursor cursor{root};
    ASSERT_TRUE(cursor.enter(Names{"data"}));
    for (Names const& target : {Names{"game"}, Names{"game", "below"}}) {
        auto entered = cursor.enter(target);
        ASSERT_FALSE(entered);
        EXPECT_TRUE(is_error(entered.error(), {"File exists (os error 17)", 183}));
        EXPECT_EQ(entered.os_code(), platform::create_directories(root / "game").os_code());
    }
    EXPECT_EQ(read_bytes(root / "game"), "not a folder");
    ASSERT_TRUE(create(cursor, "beside.txt", "x"));
    EXPECT_EQ(read_bytes(root / "beside.txt"), "x");
}

TEST(FolderCursor, CreatingAFileWhereAFolderStandsFailsAsCreateForWriting) {
    fs::path const root = fresh_folder("cursor-folder");
    fs::create_directories(root / "busy.dll");
    platform::FolderCursor cursor{root};
    auto file = cursor.create_file("busy.dll");
    ASSERT_FALSE(file);
    EXPECT_TRUE(is_error(file.error(), {"Is a directory (os error 21)", 5}));
    EXPECT_EQ(file.error(), platform::File::create_for_writing(root / "busy.dll").error());
    EXPECT_TRUE(fs::is_directory(root / "busy.dll"));
}

TEST(Folder, TakesOneNameAtATimeAndNothingElse) {
    fs::path const root = fresh_folder("folder-names");
    fs::create_directories(root / "inside");
    auto folder = platform::Folder::open(root / "inside");
    ASSERT_TRUE(folder) << folder.error();
    ExpectedError const invalid{"Invalid argument (os error 22)", 123};
    for (fs::path const& name :
         {fs::path{}, fs::path{"."}, fs::path{".."}, fs::path{"a/b"}, fs::path{"../up"}, root / "absolute"}) {
        SCOPED_TRACE(platform::path_text(name));
        auto made = folder->make_folder(name);
        ASSERT_FALSE(made);
        EXPECT_TRUE(is_error(made.error(), invalid));
        auto created = folder->create_file(name);
        ASSERT_FALSE(created);
        EXPECT_TRUE(is_error(created.error(), invalid));
    }
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"inside"}));
    EXPECT_EQ(names_in(root / "inside"), (std::vector<std::string>{}));
    write_bytes(root / "file", "not a folder");
    struct Case {
        char const* name;
        ExpectedError expected;
    };
    for (auto const& c : {Case{"missing", {"No such file or directory (os error 2)", 2}},
                          Case{"file", {"Not a directory (os error 20)", 267}}}) {
        SCOPED_TRACE(c.name);
        auto opened = platform::Folder::open(root / c.name);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(is_error(opened.error(), c.expected));
    }
}

// A link the user placed among the folders is followed, as a path through it is: the unpacking
// never makes links, and the user may keep a large folder on another disk. What stands at a
// folder's name and is no folder, a link to nothing included, fails as create_directories fails.
TEST(FolderCursor, FollowsALinkToAFolderAsAPathDoes) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::path const base = fresh_folder("cursor-link");
    fs::create_directories(base / "install");
    fs::create_directories(base / "other-disk" / "data");
    test_support::make_symlink(base / "other-disk" / "data", base / "install" / "data");
    test_support::make_symlink(base / "nowhere", base / "install" / "dangling");
    platform::FolderCursor cursor{base / "install"};
    ASSERT_TRUE(cursor.enter(Names{"data", "levels"}));
    ASSERT_TRUE(create(cursor, "1.bin", "one"));
    EXPECT_EQ(read_bytes(base / "other-disk" / "data" / "levels" / "1.bin"), "one");
    auto entered = cursor.enter(Names{"dangling"});
    ASSERT_FALSE(entered);
    EXPECT_EQ(entered.error(), "File exists (os error 17)");
    EXPECT_EQ(entered.error(), platform::create_directories(base / "install" / "dangling").error());
    EXPECT_FALSE(fs::exists(base / "nowhere"));
}

} // namespace

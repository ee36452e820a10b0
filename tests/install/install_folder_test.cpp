/*
 * Pins down the small JSON file that records the installed version, checking the writer and the
 * reader against raw bytes and against each other. The tests work in the fixture's temporary
 * folders and put bytes, a folder, a link or a FIFO where the record belongs before calling
 * write_installed_version or read_installed_version. The reader answers nothing for a record it
 * does not accept, without saying why, while the writer hands back an error text. The install
 * folder has to exist before a write can succeed, so tests that expect success create it first.
 */
#include "install/install_folder.h"
#include "support/environment.h"
#include "support/file_kinds.h"
#include "support/os_error.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using test_support::FakeApp;
using test_support::read_bytes;
using test_support::write_bytes;

class InstallFolder : public ::testing::Test {
protected:
    FakeApp app() const { return FakeApp{m_data_folder}; }
    fs::path record() const { return m_install_folder / "installed_version.json"; }

    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and its end marks the end of the folders they name.
    test_support::TemporaryUserFolders m_folders;
    fs::path m_root = m_folders.root();
    fs::path m_data_folder = m_folders.data_folder();
    fs::path m_install_folder = m_folders.install_folder();
};

TEST_F(InstallFolder, VersionRecordIsWrittenExactlyAndReadsBack) {
    struct Case {
        char const* label;
        std::string_view version;
        std::string_view bytes; // worked out by hand
    };
    Case const cases[] = {
        {"five characters give 19 bytes", "1.2.0", R"({"version":"1.2.0"})"},
        {"empty", "", R"({"version":""})"},
        {"spaces around", "  1.2.0 ", R"({"version":"  1.2.0 "})"},
        {"quotation mark", "1\"2", R"({"version":"1\"2"})"},
        {"reverse solidus", "1\\2", R"({"version":"1\\2"})"},
        {"line break and tab", "1\n2\t", R"({"version":"1\n2\t"})"},
        {"control character", std::string_view{"\x00\x1f", 2}, R"({"version":"\u0000\u001f"})"},
        {"non-ASCII", "1.0-β", R"({"version":"1.0-β"})"},
        {"solidus stays", "a/b", R"({"version":"a/b"})"},
    };
    // The cases share one folder, so from the second on each write also replaces the record before
    // it, whether longer or shorter.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(m_install_folder);
        auto written = install::write_installed_version(m_install_folder, c.version);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_bytes(record()), c.bytes);
        EXPECT_EQ(install::read_installed_version(m_install_folder), std::optional<std::string>{c.version});
    }
    EXPECT_EQ(fs::file_size(record()), std::string_view{R"({"version":"a/b"})"}.size());
}

TEST_F(InstallFolder, FiveCharacterVersionGivesANineteenByteFile) {
    fs::create_directories(m_install_folder);
    ASSERT_TRUE(install::write_installed_version(m_install_folder, "1.2.0"));
    // The fixed text before the version takes 12 bytes and the closing quotation mark and brace
    // take 2, so five characters give 12 + 5 + 2 = 19.
    EXPECT_EQ(fs::file_size(record()), 19u);
}

TEST_F(InstallFolder, LongerRecordIsReplacedWhole) {
    fs::create_directories(m_install_folder);
    // This record has 46 bytes and the new one 15. Writing over the start without cutting the file
    // would leave 31 old bytes behind, which the comparison of the whole content would show.
    write_bytes(record(), R"({"version":"10.20.30-a-long-pre-release-name"})");
    ASSERT_TRUE(install::write_installed_version(m_install_folder, "1"));
    EXPECT_EQ(read_bytes(record()), R"({"version":"1"})");
}

TEST_F(InstallFolder, RecordIsReadUnderTheRecordRules) {
    struct Case {
        char const* label;
        std::string_view bytes;
        std::optional<std::string> version;
    };
    // A case without a version means the whole record is refused. Two rules are easy to miss: a
    // repeated version member is refused, so neither the first nor the last one wins, and invalid
    // UTF-8 counts even inside a member that is otherwise ignored. The bytes C0 AF are an overlong
    // form of the solidus, which UTF-8 forbids. An empty version is a value of its own and must
    // not be confused with no version.
    Case const cases[] = {
        {"compact", R"({"version":"1.2.0"})", "1.2.0"},
        {"line break after the object", "{\"version\":\"1.2.0\"}\n", "1.2.0"},
        {"whitespace everywhere", " \t\r\n{ \"version\" :\n\"1.2.0\" } \r\n", "1.2.0"},
        {"further members ignored", R"({"a":[1,{"b":null}],"version":"2","z":false})", "2"},
        {"escapes decoded", R"({"version":"\u0031\"\\\/"})", "1\"\\/"},
        {"empty version is a version", R"({"version":""})", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1.2.0\"}", std::nullopt},
        {"version a number", R"({"version":1.2})", std::nullopt},
        {"version null", R"({"version":null})", std::nullopt},
        {"array of the value", R"(["1.2.0"])", std::nullopt},
        {"bare string", R"("1.2.0")", std::nullopt},
        {"JSON null", "null", std::nullopt},
        {"no version member", R"({"ver":"1.2.0"})", std::nullopt},
        {"name in another case", R"({"Version":"1.2.0"})", std::nullopt},
        {"version repeated", R"({"version":"1","version":"2"})", std::nullopt},
        {"empty file", "", std::nullopt},
        {"content after the object", R"({"version":"1.2.0"},)", std::nullopt},
        {"cut short", R"({"version":"1.2)", std::nullopt},
        {"invalid UTF-8", "{\"version\":\"1.2\xC0\xAF\"}", std::nullopt},
        {"invalid UTF-8 in an ignored member", "{\"x\":\"\xFF\",\"version\":\"1\"}", std::nullopt},
    };
    fs::create_directories(m_install_folder);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        write_bytes(record(), c.bytes);
        EXPECT_EQ(install::read_installed_version(m_install_folder), c.version);
    }
}

TEST_F(InstallFolder, UnreadableRecordIsNoVersion) {
    EXPECT_EQ(install::read_installed_version(m_root / "no-such-folder"), std::nullopt);
    // This makes a folder at the record's own path, so the name exists but cannot be read as a
    // file. It stays empty, which is why the plain remove below is enough.
    fs::create_directories(record());
    EXPECT_EQ(install::read_installed_version(m_install_folder), std::nullopt);
    // Neither a FIFO (whose read would wait for a writer) nor a huge sparse file (whose whole
    // size would be asked for at once) holds a record; both read as no version, at once.
    fs::remove(record());
    // (A FIFO is Linux's; Windows has no such thing in a folder.)
    if (test_support::has_unix_files()) {
        test_support::make_fifo(record());
        EXPECT_EQ(install::read_installed_version(m_install_folder), std::nullopt);
        // The FIFO has to go before the next write, since opening it for writing would wait for a
        // reader.
        fs::remove(record());
    }
    // The file starts with a valid record and is then grown to 2^40 bytes, one tebibyte. A reader
    // that looked only at the beginning would answer 1.2.0, so the expected result shows that the
    // size or what follows counts too.
    write_bytes(record(), R"({"version":"1.2.0"})");
    test_support::resize_file(record(), std::uintmax_t{1} << 40);
    EXPECT_EQ(install::read_installed_version(m_install_folder), std::nullopt);
}

// A crash while the record is written leaves the old record or the new one, never a torn one;
// a link in its place is replaced. (Links are Linux's here: making one on Windows needs a
// privilege players lack.)
TEST_F(InstallFolder, RecordReplacesALinkInsteadOfWritingThroughIt) {
    // Where links cannot be made the test is reported as skipped, not as passed.
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::create_directories(m_install_folder);
    write_bytes(m_root / "elsewhere", "kept");
    test_support::make_symlink(m_root / "elsewhere", record());
    ASSERT_TRUE(install::write_installed_version(m_install_folder, "1.2.0"));
    // is_symlink looks at the link itself, while read_bytes by path would follow it. Reading the
    // record alone would therefore also succeed if the version had been written through the link;
    // this check and the one on the link's target rule that out.
    EXPECT_FALSE(fs::is_symlink(record()));
    EXPECT_EQ(read_bytes(record()), R"({"version":"1.2.0"})");
    EXPECT_EQ(read_bytes(m_root / "elsewhere"), "kept");
}

TEST_F(InstallFolder, RecordThatCannotBeWrittenGivesTheSystemText) {
    struct Case {
        char const* label;
        fs::path install_folder;
        test_support::ExpectedError text;
    };
    // Creates the install folder and, inside it, a folder with the record's name, which the first
    // case needs; the second case relies on its folder being absent.
    fs::create_directories(m_install_folder / "installed_version.json");
    write_bytes(m_root / "a-file", "file");
    Case const cases[] = {
        {"a folder in place of the record", m_install_folder, {"Is a directory (os error 21)", 336}},
        // The folder is the caller's: writing the record never creates it.
        {"no install folder", m_root / "missing", {"No such file or directory (os error 2)", 3}},
        {"a file in place of the install folder", m_root / "a-file", {"Not a directory (os error 20)", 3}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto written = install::write_installed_version(c.install_folder, "1.2.0");
        ASSERT_FALSE(written);
        // The expected text carries the Linux wording together with a number, and is_error does
        // the comparing, so the cases do not compare strings themselves.
        EXPECT_TRUE(test_support::is_error(written.error(), c.text));
    }
    // Checked after the loop, when the write into the missing folder has already failed, to show
    // that the attempt left nothing behind.
    EXPECT_FALSE(fs::exists(m_root / "missing"));
}

} // namespace

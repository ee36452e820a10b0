// The file and folder facilities on Windows. The system's message texts differ between Windows
// versions, languages and Wine ("File not found." there), so a failure is checked by its form:
// a message, then " (os error N)" with the code the system gives for that failure.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::ScopedEnvironment;

// Asserts the text is "<message> (os error <code>)" with a message of one line.
void expect_os_error(std::string const& text, int code) {
    std::string const suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    std::string const message = text.substr(0, text.size() - suffix.size());
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), ' ') << text;
}

void put(fs::path const& path, std::string const& bytes) {
    std::ofstream{path, std::ios::binary} << bytes;
}

std::string contents(fs::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

TEST(OsErrorText, FormatsTheSystemMessageWithTheCode) {
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS,
                     ERROR_DISK_FULL, ERROR_DIRECTORY}) {
        SCOPED_TRACE(code);
        std::string const text = platform::os_error_text(code);
        expect_os_error(text, code);
        EXPECT_EQ(platform::os_error_text(std::error_code{code, std::system_category()}), text);
        ::SetLastError(static_cast<DWORD>(code));
        EXPECT_EQ(platform::last_os_error_text(), text);
    }
    // The C runtime's codes, as std::filesystem reports some failures, read as the system's own.
    EXPECT_EQ(platform::os_error_text(std::error_code{ENOENT, std::generic_category()}),
              platform::os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::os_error_text(std::error_code{EACCES, std::generic_category()}),
              platform::os_error_text(ERROR_ACCESS_DENIED));
    // A code the system has no message for still gives the form.
    EXPECT_EQ(platform::os_error_text(0x20001234), "Unknown error (os error 536875572)");
}

TEST(LocalDataFolder, IsTheUsersLocalAppDataFolder) {
    auto folder = platform::local_data_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(fs::is_directory(*folder));
    // The known folder and the variable the system sets for the user name the same folder.
    auto const variable = platform_test::environment("LOCALAPPDATA");
    ASSERT_TRUE(variable);
    EXPECT_TRUE(fs::equivalent(*folder, platform::path_from_text(*variable)));
}

TEST(PrivateTempFolder, IsTheUsersTemporaryFolderWithoutTrailingSeparator) {
    // GetTempPath2W and GetTempPathW both take an ordinary user's folder from TMP; where the
    // system lacks the first (Wine 8, older Windows 10) the second answers.
    bool const has_newer = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W") != nullptr;
    SCOPED_TRACE(has_newer ? "through GetTempPath2W" : "through GetTempPathW");
    struct Case {
        std::string_view label;
        std::string name;
    };
    Case const cases[] = {
        {"plain", "temp"},
        {"spaces and letters beyond ASCII", "t\xC3\xA9mp f\xC3\xB6lder \xE6\x97\xA5\xE6\x9C\xAC"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path const expected = fresh_folder("temp") / platform::path_from_text(c.name);
        fs::create_directories(expected);
        ScopedEnvironment const tmp{"TMP", platform::path_text(expected) + "\\"};
        auto folder = platform::private_temp_folder();
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->native(), expected.native());
        EXPECT_FALSE(folder->filename().empty());
    }
}

TEST(PrivateTempFolder, CreatesTheFolderWhenItIsMissing) {
    fs::path const expected = fresh_folder("temp-missing") / "not yet" / "there";
    ScopedEnvironment const tmp{"TMP", platform::path_text(expected)};
    auto folder = platform::private_temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->native(), expected.native());
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST(CreateDirectories, CreatesEveryMissingFolderAndAcceptsExistingOnes) {
    fs::path const base = fresh_folder("mkdir");
    fs::path const deep = base / "a" / platform::path_from_text("b \xC3\xA7") / "d";
    ASSERT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(platform::create_directories(base));
    EXPECT_TRUE(platform::create_directories(base / "e" / "f" / ""));
    EXPECT_TRUE(fs::is_directory(base / "e" / "f"));
    // Forward slashes separate as well.
    EXPECT_TRUE(platform::create_directories(platform::path_text(base) + "/g/h"));
    EXPECT_TRUE(fs::is_directory(base / "g" / "h"));
}

TEST(CreateDirectories, FailsWithTheOsTextWhenAFileIsInTheWay) {
    fs::path const base = fresh_folder("mkdir-file");
    put(base / "game", "not a folder");
    for (fs::path const& target : {base / "game", base / "game" / "below"}) {
        SCOPED_TRACE(platform::path_text(target));
        auto created = platform::create_directories(target);
        ASSERT_FALSE(created);
        expect_os_error(created.error(), ERROR_ALREADY_EXISTS);
    }
    EXPECT_EQ(contents(base / "game"), "not a folder");
}

TEST(WriteFile, WritesWholeFilesAndReadsThemBack) {
    fs::path const base = fresh_folder("write");
    std::string const bytes = std::string("binary\0with nul\xFF\r\n", 19);
    ASSERT_TRUE(platform::write_file(base / "f.bin", bytes));
    auto read = platform::read_file(base / "f.bin");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, bytes);
    ASSERT_TRUE(platform::write_file(base / "f.bin", "ab", platform::Access::OwnerOnly));
    EXPECT_EQ(contents(base / "f.bin"), "ab");
    ASSERT_TRUE(platform::write_file(base / "empty", ""));
    auto empty = platform::read_file(base / "empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
    std::string const large(100000, 'z');
    ASSERT_TRUE(platform::write_file(base / "large", large));
    auto large_read = platform::read_file(base / "large");
    ASSERT_TRUE(large_read);
    EXPECT_EQ(*large_read, large);
}

TEST(WriteFile, NamesFilesInUtf16FromUtf8Text) {
    fs::path const base = fresh_folder("names");
    std::string const name = "s\xC3\xA9ssion \xE2\x82\xAC \xF0\x9F\x8E\xAE.json"; // é, €, and one outside the BMP
    ASSERT_TRUE(platform::write_file(base / platform::path_from_text(name), "x"));
    // Found under the UTF-16 name written out by hand, not under an ANSI mangling of it.
    fs::path const expected = base / std::wstring{L"s\u00E9ssion \u20AC \U0001F3AE.json"};
    EXPECT_EQ(contents(expected), "x");
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{base})
        names.push_back(platform::path_text(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{name});
}

TEST(FileOperations, FailWithTheOsText) {
    fs::path const base = fresh_folder("failures");
    fs::create_directory(base / "folder");
    struct Case {
        std::string_view label;
        Result<void> result;
        int code;
    };
    auto const as_void = [](auto result) -> Result<void> {
        if (!result)
            return Error{result.error()};
        return {};
    };
    Case const cases[] = {
        {"read a missing file", as_void(platform::read_file(base / "missing")), ERROR_FILE_NOT_FOUND},
        {"read a folder", as_void(platform::read_file(base / "folder")), ERROR_ACCESS_DENIED},
        {"write into a missing folder", platform::write_file(base / "nowhere" / "f", "x"), ERROR_PATH_NOT_FOUND},
        {"write over a folder", platform::write_file(base / "folder", "x"), ERROR_ACCESS_DENIED},
        {"remove a missing file", platform::remove_file(base / "missing"), ERROR_FILE_NOT_FOUND},
        {"remove a folder", platform::remove_file(base / "folder"), ERROR_ACCESS_DENIED},
        {"query a missing path", platform::query_attributes(base / "missing"), ERROR_FILE_NOT_FOUND},
        {"query below a missing folder", platform::query_attributes(base / "missing" / "x"), ERROR_PATH_NOT_FOUND},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.result);
        expect_os_error(c.result.error(), c.code);
    }
    EXPECT_TRUE(fs::is_directory(base / "folder"));
}

TEST(FileOperations, RemoveAndQueryFollowTheirRules) {
    fs::path const base = fresh_folder("remove");
    put(base / "f", "x");
    EXPECT_TRUE(platform::query_attributes(base / "f"));
    // A folder passes the look-up (the launch then fails at the start).
    EXPECT_TRUE(platform::query_attributes(base));
    ASSERT_TRUE(platform::remove_file(base / "f"));
    EXPECT_FALSE(fs::exists(base / "f"));
}

TEST(File, ReadsAtOffsetsAndAppendsWrites) {
    fs::path const base = fresh_folder("file");
    auto file = platform::File::create_for_writing(base / "f");
    ASSERT_TRUE(file) << file.error();
    std::string const first = "hello ";
    std::string const second = "world";
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span{first})));
    ASSERT_TRUE(file->write_all(std::as_bytes(std::span{second})));
    // Execute permission is no attribute on Windows: asking for it changes nothing.
    ASSERT_TRUE(file->add_execute_permission(0100755));
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(contents(base / "f"), "hello world");

    auto reader = platform::File::open_for_reading(base / "f");
    ASSERT_TRUE(reader) << reader.error();
    auto size = reader->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 11u);
    std::byte buffer[5];
    // Out of order, to show that each read names its own position.
    auto count = reader->read_at(6, buffer);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "world");
    count = reader->read_at(0, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), 5), "hello");
    count = reader->read_at(9, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    for (std::uint64_t past_end : {std::uint64_t{11}, std::uint64_t{1000}, std::uint64_t{1} << 33}) {
        count = reader->read_at(past_end, buffer);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, 0u);
    }

    platform::File moved = std::move(*reader);
    EXPECT_TRUE(moved.is_open());
    EXPECT_FALSE(reader->is_open());
    count = moved.read_at(0, buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 5u);
}

TEST(File, CreatingEmptiesAnExistingFileAndLetsOthersRead) {
    fs::path const base = fresh_folder("create");
    put(base / "f", "old content that is longer");
    for (auto links : {platform::Links::Follow, platform::Links::DoNotFollow}) {
        auto file = platform::File::create_for_writing(base / "f", platform::Access::Default, links);
        ASSERT_TRUE(file) << file.error();
        std::string const text = "new";
        ASSERT_TRUE(file->write_all(std::as_bytes(std::span{text})));
        // Another reader may look while the file is open, as the unpacking's reader does.
        auto reader = platform::File::open_for_reading(base / "f");
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_TRUE(file->close());
        EXPECT_EQ(contents(base / "f"), "new");
        put(base / "f", "old content that is longer");
    }
}

TEST(File, DoNotFollowRefusesALinkAndLeavesItsTargetAlone) {
    fs::path const base = fresh_folder("nofollow");
    put(base / "target", "precious");
    if (!::CreateSymbolicLinkW((base / "link").c_str(), (base / "target").c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "this system makes no symbolic link here: " << platform::last_os_error_text();
    }
    // Wine 8 answers success but leaves a name that its own calls cannot see (no attributes at
    // all); there is no link to refuse then.
    DWORD const attributes = ::GetFileAttributesW((base / "link").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "the symbolic link made here is no reparse point";
    auto reader = platform::File::open_for_reading(base / "link", platform::Links::DoNotFollow);
    ASSERT_FALSE(reader);
    expect_os_error(reader.error(), 681); // ERROR_STOPPED_ON_SYMLINK
    auto writer =
        platform::File::create_for_writing(base / "link", platform::Access::Default, platform::Links::DoNotFollow);
    ASSERT_FALSE(writer);
    expect_os_error(writer.error(), 681);
    EXPECT_EQ(contents(base / "target"), "precious");

    auto followed = platform::File::open_for_reading(base / "link");
    ASSERT_TRUE(followed) << followed.error();
    auto direct = platform::File::open_for_reading(base / "target", platform::Links::DoNotFollow);
    ASSERT_TRUE(direct) << direct.error();
}

} // namespace

// The file and folder facilities on Windows. The system's message texts differ between Windows
// versions, languages and Wine ("File not found." there), so a failure is checked by its form:
// a message, then " (os error N)" with the code the system gives for that failure.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// ERROR_DIRECTORY_NOT_SUPPORTED, the system's "is a directory", which MinGW's headers do not name.
constexpr int IS_A_FOLDER = 336;

std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{folder})
        names.push_back(platform::path_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// Makes a symbolic link, or says why this system makes none a test could refuse: Wine 8 answers
// success but leaves a name that its own calls cannot see (no attributes at all).
std::optional<std::string> make_link(fs::path const& link, fs::path const& target) {
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return "this system makes no symbolic link here: " + platform::last_os_error_text();
    DWORD const attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return "the symbolic link made here is no reparse point";
    return std::nullopt;
}

void put(fs::path const& path, std::string const& bytes) {
    std::ofstream{path, std::ios::binary} << bytes;
}

std::string contents(fs::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

TEST(OsErrorText, FormatsTheSystemMessageWithTheCode) {
    for (int code : std::initializer_list<int>{ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                                               ERROR_ALREADY_EXISTS, ERROR_DISK_FULL, ERROR_DIRECTORY,
                                               ERROR_INVALID_PARAMETER, ERROR_FILE_TOO_LARGE, IS_A_FOLDER}) {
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
    EXPECT_EQ(platform::disk_full_text(), platform::os_error_text(ERROR_DISK_FULL));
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
        {"read a folder", as_void(platform::read_file(base / "folder")), IS_A_FOLDER},
        {"write into a missing folder", platform::write_file(base / "nowhere" / "f", "x"), ERROR_PATH_NOT_FOUND},
        {"write over a folder", platform::write_file(base / "folder", "x"), IS_A_FOLDER},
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
    if (auto const reason = make_link(base / "link", base / "target"))
        GTEST_SKIP() << *reason;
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

TEST(WriteFile, LeavesNothingButTheFileItself) {
    fs::path const base = fresh_folder("write-clean");
    ASSERT_TRUE(platform::write_file(base / "a.json", "one"));
    ASSERT_TRUE(platform::write_file(base / "a.json", "two", platform::Access::OwnerOnly));
    EXPECT_EQ(contents(base / "a.json"), "two");
    EXPECT_FALSE(platform::write_file(base / "folder" / "x", "three"));
    fs::create_directory(base / "dir.json");
    EXPECT_FALSE(platform::write_file(base / "dir.json", "four"));
    EXPECT_EQ(names_in(base), (std::vector<std::string>{"a.json", "dir.json"}));
    EXPECT_TRUE(fs::is_empty(base / "dir.json"));
}

// A replacement the system refuses (here: another program holds the record open without
// letting it be deleted, as a virus scanner may) leaves the old content whole and no draft.
TEST(WriteFile, AFailedReplaceLeavesTheOldContentWhole) {
    fs::path const base = fresh_folder("write-refused");
    fs::path const record = base / "launcher_session.json";
    ASSERT_TRUE(platform::write_file(record, "old tokens", platform::Access::OwnerOnly));
    HANDLE const holder = ::CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << platform::last_os_error_text();
    auto written = platform::write_file(record, std::string(100000, 'n'), platform::Access::OwnerOnly);
    ::CloseHandle(holder);
    ASSERT_FALSE(written);
    // Windows refuses the rename as a sharing violation, Wine as denied access.
    std::string const& text = written.error();
    EXPECT_TRUE(text.ends_with(" (os error 32)") || text.ends_with(" (os error 5)")) << text;
    EXPECT_EQ(contents(record), "old tokens");
    EXPECT_EQ(names_in(base), std::vector<std::string>{"launcher_session.json"});
    // Once the file is free again the same write goes through.
    ASSERT_TRUE(platform::write_file(record, "new tokens", platform::Access::OwnerOnly));
    EXPECT_EQ(contents(record), "new tokens");
}

// A link planted at a record's path must be replaced, never written through.
TEST(WriteFile, ReplacesALinkAtThePathInsteadOfWritingThroughIt) {
    fs::path const base = fresh_folder("write-link");
    put(base / "target", "someone else's file");
    if (auto const reason = make_link(base / "record.json", base / "target"))
        GTEST_SKIP() << *reason;
    ASSERT_TRUE(platform::write_file(base / "record.json", "{\"access\":\"a\"}", platform::Access::OwnerOnly));
    EXPECT_FALSE(fs::is_symlink(base / "record.json"));
    EXPECT_EQ(contents(base / "record.json"), "{\"access\":\"a\"}");
    EXPECT_EQ(contents(base / "target"), "someone else's file");
}

// What the launcher reads are its own small records; anything else at their path reads as a
// damaged record, at once: a pipe or a device would otherwise keep the read waiting, and a huge
// file would be reserved whole.
TEST(ReadFile, RefusesWhatIsNoSmallFileOnADiskWithoutWaitingOnIt) {
    fs::path const base = fresh_folder("read-odd");
    // A pipe with a free instance: opening it succeeds at once, and a read would wait for a
    // writer that never comes.
    std::wstring const pipe_name = L"\\\\.\\pipe\\launcher-read-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE const pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                           4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << platform::last_os_error_text();
    {
        HANDLE const sparse = ::CreateFileW((base / "sparse").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(sparse, INVALID_HANDLE_VALUE);
        DWORD returned = 0;
        // Without it NTFS would reserve the whole size; Wine's files are sparse anyway.
        ::DeviceIoControl(sparse, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
        // 1 TiB (std::filesystem's resize_file stops at 2 GiB with MinGW).
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = LONGLONG{1} << 40;
        EXPECT_TRUE(::SetFileInformationByHandle(sparse, FileEndOfFileInfo, &end, sizeof end))
            << platform::last_os_error_text();
        ::CloseHandle(sparse);
    }
    put(base / "just-over", "");
    fs::resize_file(base / "just-over", platform::SMALL_FILE_LIMIT + 1);
    put(base / "at-limit", std::string(platform::SMALL_FILE_LIMIT, 'x'));
    fs::create_directory(base / "folder");
    struct Case {
        std::string_view label;
        fs::path path;
        std::optional<int> code; // nullopt: read whole
    };
    Case const cases[] = {
        {"pipe", fs::path{pipe_name}, ERROR_INVALID_PARAMETER},
        {"device", fs::path{L"\\\\.\\NUL"}, ERROR_INVALID_PARAMETER},
        {"sparse", base / "sparse", ERROR_FILE_TOO_LARGE},
        {"just-over", base / "just-over", ERROR_FILE_TOO_LARGE},
        {"folder", base / "folder", IS_A_FOLDER},
        {"at-limit", base / "at-limit", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = platform::read_file(c.path);
        if (c.code) {
            ASSERT_FALSE(read);
            expect_os_error(read.error(), *c.code);
        } else {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->size(), platform::SMALL_FILE_LIMIT);
        }
    }
    ::CloseHandle(pipe);
}

TEST(DiskSpace, AnswersForTheTemporaryFolderAndTheFilesInIt) {
    auto temp = platform::private_temp_folder();
    ASSERT_TRUE(temp) << temp.error();
    fs::path const base = fresh_folder("disk-space");
    put(base / "f", "x");
    for (fs::path const& path : {*temp, base, base / "f"}) {
        SCOPED_TRACE(platform::path_text(path));
        auto space = platform::disk_space(path);
        ASSERT_TRUE(space) << space.error();
        EXPECT_GT(space->available, 0u);
        // A cluster is a power of two of at least one sector.
        EXPECT_GE(space->block_size, 512u);
        EXPECT_EQ(space->block_size & (space->block_size - 1), 0u) << space->block_size;
    }
    struct Case {
        std::string_view label;
        fs::path path;
        int code;
    };
    Case const cases[] = {
        {"a missing file", base / "missing", ERROR_FILE_NOT_FOUND},
        {"below a missing folder", base / "missing" / "x", ERROR_PATH_NOT_FOUND},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto space = platform::disk_space(c.path);
        ASSERT_FALSE(space);
        expect_os_error(space.error(), c.code);
    }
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
        first->reset();
        auto third = platform::FileLock::try_lock(path);
        ASSERT_TRUE(third) << third.error();
        EXPECT_FALSE(third->has_value());
        // The lock file stays readable to others, as the lock alone is exclusive.
        EXPECT_EQ(contents(path), "");
    }
    // Released with its holder; also a moved-over lock lets go of the one it held before.
    auto again = platform::FileLock::try_lock(path);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->has_value());
    auto other = platform::FileLock::try_lock(base / "other.lock");
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->has_value());
    **again = std::move(**other);
    auto after_move = platform::FileLock::try_lock(path);
    ASSERT_TRUE(after_move) << after_move.error();
    EXPECT_TRUE(after_move->has_value());
    auto still_held = platform::FileLock::try_lock(base / "other.lock");
    ASSERT_TRUE(still_held) << still_held.error();
    EXPECT_FALSE(still_held->has_value());

    struct Case {
        std::string_view label;
        fs::path path;
        int code;
    };
    fs::create_directory(base / "folder.lock");
    Case const cases[] = {
        {"below a missing folder", base / "missing" / "update.lock", ERROR_PATH_NOT_FOUND},
        {"a folder in its place", base / "folder.lock", IS_A_FOLDER},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = platform::FileLock::try_lock(c.path);
        ASSERT_FALSE(refused);
        expect_os_error(refused.error(), c.code);
    }
}

} // namespace

// The file and folder facilities where Windows has rules of its own: the known folder, the
// temporary folder from TMP, UTF-16 names, sharing, pipes and devices. What every system shares is
// in files_test.cpp. The system's message texts differ between Windows versions, languages and
// Wine ("File not found." there), so a failure is checked by its form: a message, then
// " (os error N)" with the code the system gives for that failure.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::names_in;
using platform_test::ScopedEnvironment;
using test_support::read_bytes;
using test_support::write_bytes;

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
    auto const variable = test_support::environment("LOCALAPPDATA");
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

TEST(WriteFile, NamesFilesInUtf16FromUtf8Text) {
    fs::path const base = fresh_folder("names");
    std::string const name = "s\xC3\xA9ssion \xE2\x82\xAC \xF0\x9F\x8E\xAE.json"; // é, €, and one outside the BMP
    ASSERT_TRUE(platform::write_file(base / platform::path_from_text(name), "x"));
    // Found under the UTF-16 name written out by hand, not under an ANSI mangling of it.
    fs::path const expected = base / std::wstring{L"s\u00E9ssion \u20AC \U0001F3AE.json"};
    EXPECT_EQ(read_bytes(expected), "x");
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{base})
        names.push_back(platform::path_text(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{name});
}

// Replacing a file needs delete access to it. The game holds session.json open through the C
// runtime, which shares reading and writing but not deletion, and a scanner may hold any record
// so: a second Play then failed with "Access is denied". The record is written in place instead,
// as long as the holder lets others write; a holder that does not gets that open's own text. The
// old content stays whole then, and no draft is left in either case.
TEST(WriteFile, WritesInPlaceWhenTheOldFileIsHeldWithoutDeleteSharing) {
    // Each holder opens the file and answers how to let it go.
    using Holder = std::function<std::function<void()>(fs::path const&)>;
    auto const handle_sharing = [](DWORD sharing) -> Holder {
        return [sharing](fs::path const& path) -> std::function<void()> {
            HANDLE const held = ::CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(held, INVALID_HANDLE_VALUE) << platform::last_os_error_text();
            return [held] { ::CloseHandle(held); };
        };
    };
    Holder const c_runtime = [](fs::path const& path) -> std::function<void()> {
        FILE* const held = ::_wfopen(path.c_str(), L"rb");
        EXPECT_NE(held, nullptr);
        return [held] {
            if (held != nullptr)
                std::fclose(held);
        };
    };
    struct Case {
        std::string_view label;
        Holder hold;
        bool written;
    };
    Case const cases[] = {
        {"held by the C runtime's fopen, as the game holds it", c_runtime, true},
        {"held sharing reading and writing", handle_sharing(FILE_SHARE_READ | FILE_SHARE_WRITE), true},
        {"held sharing reading only", handle_sharing(FILE_SHARE_READ), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path const base = fresh_folder("write-held");
        fs::path const record = base / "session.json";
        ASSERT_TRUE(platform::write_file(record, "old tokens", platform::Access::OwnerOnly));
        auto const release = c.hold(record);
        auto written = platform::write_file(record, "new tokens", platform::Access::OwnerOnly);
        release();
        if (c.written) {
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(read_bytes(record), "new tokens");
        } else {
            ASSERT_FALSE(written);
            expect_os_error(written.error(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(read_bytes(record), "old tokens");
        }
        EXPECT_EQ(names_in(base), std::vector<std::string>{"session.json"});
        // Once the file is free again the write replaces it as usual.
        ASSERT_TRUE(platform::write_file(record, "later tokens", platform::Access::OwnerOnly));
        EXPECT_EQ(read_bytes(record), "later tokens");
    }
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
    write_bytes(base / "just-over", "");
    fs::resize_file(base / "just-over", platform::SMALL_FILE_LIMIT + 1);
    write_bytes(base / "at-limit", std::string(platform::SMALL_FILE_LIMIT, 'x'));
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
    write_bytes(base / "f", "x");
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

} // namespace

// Process start, data protection and random bytes on Windows.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::ScopedEnvironment;

constexpr std::chrono::seconds PATIENCE{60};

using Report = std::map<std::string, std::string>;

// The helper is built next to this test program; its place is found from the program's own
// path, so that the same build runs under Wine and on Windows.
fs::path helper_path() {
    std::wstring own(32768, L'\0');
    own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return fs::path{own}.parent_path() / PROCESS_HELPER_NAME;
}

void install_helper(fs::path const& path) {
    fs::copy_file(helper_path(), path, fs::copy_options::overwrite_existing);
}

// Starts the helper and waits for the report it moves into place once complete.
std::optional<Report> start_and_read_report(fs::path const& executable, fs::path const& folder) {
    fs::path const report_path = fresh_folder("report") / "report.txt";
    ScopedEnvironment const report_variable{"PLATFORM_HELPER_REPORT", platform::path_text(report_path)};
    auto started = platform::start_process(executable, folder);
    EXPECT_TRUE(started) << started.error();
    if (!started)
        return std::nullopt;
    // The started program is nobody's child here, so there is nothing to wait on but its report. It
    // appears whole under its name, but under load Wine may still refuse to open it for a moment, so
    // read until it can be read.
    auto const deadline = std::chrono::steady_clock::now() + PATIENCE;
    Report report;
    while (!report.contains("pid")) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the started program sent no report";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        std::ifstream in{report_path, std::ios::binary};
        for (std::string line; std::getline(in, line);) {
            auto const equals = line.find('=');
            if (equals != std::string::npos)
                report[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return report;
}

// The update lock holds against another process as it does within this one: the other process
// is refused while this one holds the lock, and this one while the other holds it, until that
// process ends, however it ends.
TEST(FileLock, OneHolderAtATimeAcrossProcesses) {
    fs::path const base = fresh_folder("lock-across");
    fs::path const lock_path = base / "update.lock";
    install_helper(base / "locker.exe");
    ScopedEnvironment const lock_variable{"PLATFORM_HELPER_LOCK", platform::path_text(lock_path)};
    {
        auto held = platform::FileLock::try_lock(lock_path);
        ASSERT_TRUE(held) << held.error();
        ASSERT_TRUE(held->has_value());
        auto report = start_and_read_report(base / "locker.exe", base);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["lock"], "busy");
    }
    auto report = start_and_read_report(base / "locker.exe", base);
    ASSERT_TRUE(report);
    ASSERT_EQ((*report)["lock"], "taken");
    HANDLE const other =
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul((*report)["pid"])));
    ASSERT_NE(other, nullptr) << platform::last_os_error_text();
    auto while_other_holds = platform::FileLock::try_lock(lock_path);
    EXPECT_TRUE(while_other_holds && !while_other_holds->has_value());
    ::TerminateProcess(other, 1);
    EXPECT_EQ(::WaitForSingleObject(other, 60000), WAIT_OBJECT_0);
    ::CloseHandle(other);
    // The system lets go of a dead process's lock, though not always at the very moment it ends.
    std::optional<platform::FileLock> after_its_end;
    for (auto const deadline = std::chrono::steady_clock::now() + PATIENCE;
         !after_its_end && std::chrono::steady_clock::now() < deadline;) {
        auto taken = platform::FileLock::try_lock(lock_path);
        ASSERT_TRUE(taken) << taken.error();
        if (*taken)
            after_its_end = std::move(*taken);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    EXPECT_TRUE(after_its_end.has_value());
}

TEST(StartProcess, RunsTheProgramInTheGivenFolderWithTheQuotedPathAsItsWholeCommandLine) {
    struct Case {
        std::string_view label;
        std::string folder;
        std::string program;
    };
    Case const cases[] = {
        {"plain names", "game", "Mistvale.exe"},
        {"spaces in folder and name", "my game folder", "Mistvale helper.exe"},
        {"letters beyond ASCII", "j\xC3\xA9u \xE6\x97\xA5\xE6\x9C\xAC", "Mistvale.exe"},
        {"a leading dash", "-game", "-Mistvale.exe"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path const folder = fresh_folder("start") / platform::path_from_text(c.folder);
        fs::create_directories(folder);
        fs::path const executable = folder / platform::path_from_text(c.program);
        install_helper(executable);
        auto report = start_and_read_report(executable, folder);
        ASSERT_TRUE(report);
        std::string const path = platform::path_text(executable);
        EXPECT_EQ((*report)["command_line"], "\"" + path + "\"");
        EXPECT_EQ((*report)["argc"], "1");
        EXPECT_TRUE(fs::equivalent(platform::path_from_text((*report)["cwd"]), folder)) << (*report)["cwd"];
    }
}

TEST(StartProcess, RunsInTheGivenFolderAndPassesOnTheEnvironment) {
    fs::path const base = fresh_folder("elsewhere");
    fs::create_directories(base / "bin");
    fs::create_directories(base / "work");
    install_helper(base / "bin" / "tool.exe");
    ScopedEnvironment const marker{"PLATFORM_HELPER_MARKER", "set by the test \xC3\xA9"};
    auto report = start_and_read_report(base / "bin" / "tool.exe", base / "work");
    ASSERT_TRUE(report);
    EXPECT_TRUE(fs::equivalent(platform::path_from_text((*report)["cwd"]), base / "work")) << (*report)["cwd"];
    EXPECT_EQ((*report)["marker"], "set by the test \xC3\xA9");
}

// A console game writes where the launcher's own standard output goes (a file or pipe the
// caller gave it, whose handle is often not inheritable), and gets none of the launcher's other
// handles: an inheritable one (as a library may leave a file or socket) stays behind.
TEST(StartProcess, PassesOnTheStandardHandlesAndNoOther) {
    fs::path const base = fresh_folder("handles");
    install_helper(base / "game.exe");
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE const stray = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(stray, nullptr);
    fs::path const output_path = base / "output.txt";
    HANDLE const output = ::CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    HANDLE const saved_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE const saved_error = ::GetStdHandle(STD_ERROR_HANDLE);
    // Output and error into the same file, as "> file 2>&1" does.
    ::SetStdHandle(STD_OUTPUT_HANDLE, output);
    ::SetStdHandle(STD_ERROR_HANDLE, output);
    std::optional<Report> report;
    {
        ScopedEnvironment const stray_variable{"PLATFORM_HELPER_STRAY",
                                               std::to_string(reinterpret_cast<std::uintptr_t>(stray))};
        report = start_and_read_report(base / "game.exe", base);
    }
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
    ::SetStdHandle(STD_ERROR_HANDLE, saved_error);
    ::CloseHandle(output);
    ::CloseHandle(stray);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["stray"], "closed");
    EXPECT_EQ((*report)["output"], "written");
    std::ifstream in{output_path, std::ios::binary};
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), "from the game\n");
}

TEST(StartProcess, FailsWithTheOsTextWhenTheProgramCannotStart) {
    fs::path const base = fresh_folder("failures");
    fs::create_directories(base / "Mistvale.exe");
    std::ofstream{base / "not-a-program.exe"} << "neither PE nor anything else\n";
    install_helper(base / "helper.exe");
    struct Case {
        std::string_view label;
        fs::path executable;
        fs::path folder;
    };
    Case const cases[] = {
        {"missing program", base / "missing.exe", base},
        {"a folder in the program's place", base / "Mistvale.exe", base},
        {"not a program", base / "not-a-program.exe", base},
        {"missing working folder", base / "helper.exe", base / "missing-folder"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto started = platform::start_process(c.executable, c.folder);
        ASSERT_FALSE(started);
        // Windows and Wine pick different codes for some of these; the form is the same.
        std::string const& text = started.error();
        auto const at = text.rfind(" (os error ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GT(at, 0u) << text;
        EXPECT_EQ(text.back(), ')') << text;
    }
    // The plainly missing program is "file not found" everywhere.
    auto missing = platform::start_process(base / "missing.exe", base);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(DataProtection, RoundTripsAnyBytesForTheUser) {
    for (std::string_view plain : {std::string_view{"{\"access\":\"a\",\"refresh\":\"r\"}"}, std::string_view{""},
                                   std::string_view{"\0\xFF\x01", 3}}) {
        SCOPED_TRACE(plain.size());
        auto protected_bytes = platform::protect_data(bytes_of(plain));
        ASSERT_TRUE(protected_bytes) << protected_bytes.error();
        // The protected form does not carry the plain bytes in the clear.
        if (plain.size() > 8) {
            EXPECT_EQ(std::search(protected_bytes->begin(), protected_bytes->end(), plain.begin(), plain.end()),
                      protected_bytes->end());
        }
        auto unprotected = platform::unprotect_data(*protected_bytes);
        ASSERT_TRUE(unprotected) << unprotected.error();
        EXPECT_EQ(*unprotected, bytes_of(plain));
    }
}

TEST(DataProtection, RefusesBytesChangedCutShortOrNeverProtected) {
    auto const protected_bytes = platform::protect_data(bytes_of("{\"access\":\"token\",\"refresh\":\"other\"}"));
    ASSERT_TRUE(protected_bytes) << protected_bytes.error();
    // One changed byte anywhere in the encrypted data and the signature at the blob's end. (The
    // header before them names the key and the algorithms; Windows refuses changes there too,
    // but Wine 8 does not look at all of it.)
    std::size_t const tail = std::min<std::size_t>(protected_bytes->size(), 64);
    for (std::size_t back = 1; back <= tail; ++back) {
        SCOPED_TRACE(back);
        auto changed = *protected_bytes;
        changed[changed.size() - back] ^= 0x01;
        auto unprotected = platform::unprotect_data(changed);
        ASSERT_FALSE(unprotected);
        EXPECT_NE(unprotected.error().find(" (os error "), std::string::npos) << unprotected.error();
    }
    auto cut = *protected_bytes;
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(platform::unprotect_data(cut));
    EXPECT_FALSE(platform::unprotect_data(bytes_of("{\"access\":\"a\",\"refresh\":\"r\"}")));
    EXPECT_FALSE(platform::unprotect_data({}));
}

TEST(FillRandom, FillsEveryByteFromTheSystemGenerator) {
    std::vector<std::byte> first(64), second(64);
    ASSERT_TRUE(platform::fill_random(first));
    ASSERT_TRUE(platform::fill_random(second));
    EXPECT_NE(first, second);
    // 64 zero bytes from a working generator would be a fault, not luck.
    EXPECT_NE(std::count(first.begin(), first.end(), std::byte{0}), 64);
    EXPECT_TRUE(platform::fill_random({}));
}

} // namespace

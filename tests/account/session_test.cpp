/*
 * Checks how the launcher remembers a sign-in: account::save_saved_session turns a token pair into
 * compact JSON, protects it and puts it in launcher_session.json, load_saved_session reads it
 * back, and sign_out removes it. The tests work on the file from outside, planting plain,
 * protected, damaged or odd content and then looking at what load answers, or unprotecting what
 * save wrote. Load answers null for whatever it cannot use, while save, sign_out and
 * session_file_path report an error text. Both the data folder and, on some systems, the
 * protection key live under the fixture's temporary root, which ties the tests to its folder
 * layout and environment variables.
 */
#include "account/session.h"
#include "support/environment.h"
#include "support/file_kinds.h"
#include "support/os_error.h"
#include "support/user_folders.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::AuthTokens;

using test_support::FakeApp;
using test_support::permission_bits;
using test_support::read_bytes;
using test_support::write_bytes;

// Lets a test plant protected content that save would not write. GoogleTest's ASSERT macros need a
// function returning void, so a failure is recorded with EXPECT and an empty string goes back to
// the caller.
std::string protect(std::string_view plain) {
    // The span borrows the bytes of `plain` without copying, so they have to stay alive during the
    // call.
    auto bytes = platform::protect_data(std::span{reinterpret_cast<std::uint8_t const*>(plain.data()), plain.size()});
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
    if (!bytes)
        return {};
    return std::string{bytes->begin(), bytes->end()};
}

// The plain text behind a protected file, or nullopt when the bytes do not unprotect.
std::optional<std::string> unprotect(std::string_view bytes) {
    // Failure becomes nullopt rather than a test failure, so callers compare against an optional
    // holding the expected text and a blob that cannot be opened shows up as a mismatch.
    auto plain = platform::unprotect_data(std::span{reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()});
    if (!plain)
        return std::nullopt;
    return std::string{plain->begin(), plain->end()};
}

// Every test gets its own HOME and XDG folders, so no real user's session or key is touched
// and each test starts with no key for protection.
class SavedSession : public ::testing::Test {
protected:
    fs::path session_file() const { return m_data_folder / "launcher_session.json"; }

    // Has to stay declared before `m_root` and `m_data_folder`: members are initialised in
    // declaration order, and both take their value from it.
    test_support::TemporaryUserFolders m_folders;
    fs::path m_root = m_folders.root();
    fs::path m_data_folder = m_folders.data_folder();

    // Builds a new app object at each call, so a load after a save cannot get its answer from the
    // object the save used; the two share just the data folder.
    FakeApp app() const { return FakeApp{m_data_folder}; }
};

TEST_F(SavedSession, FirstStartLoadsNullAndCreatesOnlyTheFolder) {
    // Loading creates the data folder as a side effect even when there is nothing to read, but it
    // must not leave an empty session file behind.
    EXPECT_EQ(account::load_saved_session(app()), std::nullopt);
    EXPECT_TRUE(fs::is_directory(m_data_folder));
    EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(SavedSession, SessionFilePathIsInsideTheDataFolder) {
    auto path = account::session_file_path(app());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, m_root / "data/com.fernhollow.mistvalelauncher/launcher_session.json");
    // Asking for the path is enough to create the folder, although nothing has been saved yet.
    EXPECT_TRUE(fs::is_directory(m_data_folder));
}

TEST_F(SavedSession, RoundTripLosesNoCharacterOfEitherToken) {
    struct Case {
        char const* label;
        AuthTokens tokens;
        std::string_view json; // the compact form inside the protection, worked out by hand
    };
    Case const cases[] = {
        {"plain", {"acc-1", "ref-1"}, R"({"access":"acc-1","refresh":"ref-1"})"},
        {"quotation mark", {"a\"b", "\"\""}, R"({"access":"a\"b","refresh":"\"\""})"},
        {"reverse solidus", {"a\\b", "\\"}, R"({"access":"a\\b","refresh":"\\"})"},
        {"line break and tab", {"line1\nline2", "a\tb\r"}, R"({"access":"line1\nline2","refresh":"a\tb\r"})"},
        {"control character", {std::string{"a\x01z"}, "\x1f"}, R"({"access":"a\u0001z","refresh":"\u001f"})"},
        {"non-ASCII letters", {"Grüße", "東京"}, R"({"access":"Grüße","refresh":"東京"})"},
        {"solidus and DEL stay as they are", {"a/b", "\x7f"}, "{\"access\":\"a/b\",\"refresh\":\"\x7f\"}"},
        {"expired-looking token kept as it is",
         {"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.sig", " r "},
         R"({"access":"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.sig","refresh":" r "})"},
        {"both empty", {"", ""}, R"({"access":"","refresh":""})"},
        {"empty access", {"", "r"}, R"({"access":"","refresh":"r"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto saved = account::save_saved_session(app(), c.tokens);
        ASSERT_TRUE(saved) << saved.error();
        // Checks the file against the handwritten JSON before loading it. A round trip alone would
        // also pass if writing and reading shared the same mistake.
        EXPECT_EQ(unprotect(read_bytes(session_file())), std::optional<std::string>{c.json});
        EXPECT_EQ(account::load_saved_session(app()), c.tokens);
    }
}

TEST_F(SavedSession, TokensNeverLieInTheFileInTheClear) {
    AuthTokens const tokens{"access-token-in-the-clear", "refresh-token-in-the-clear"};
    ASSERT_TRUE(account::save_saved_session(app(), tokens));
    std::string const bytes = read_bytes(session_file());
    EXPECT_EQ(bytes.find("access-token-in-the-clear"), std::string::npos);
    EXPECT_EQ(bytes.find("refresh-token-in-the-clear"), std::string::npos);
    // Also rules out the JSON member name, so the record's structure is hidden along with the
    // token values.
    EXPECT_EQ(bytes.find("access"), std::string::npos);
}

TEST_F(SavedSession, FileIsReadableByTheUserOnly) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    // Octal 0600 lets the owner read and write and gives group and others nothing.
    EXPECT_EQ(permission_bits(session_file()), 0600u);

    // A file that others could read before is narrowed when it is replaced.
    test_support::set_permission_bits(session_file(), 0644);
    ASSERT_TRUE(account::save_saved_session(app(), {"a2", "r2"}));
    EXPECT_EQ(permission_bits(session_file()), 0600u);
}

TEST_F(SavedSession, SavingTwiceKeepsOnlyTheSecondPair) {
    // The first pair is longer on purpose: if the second save wrote over the old bytes without
    // shortening the file, a tail of the first would remain and the content would no longer
    // unprotect to the second pair.
    ASSERT_TRUE(account::save_saved_session(app(), {"a-much-longer-first-access-token", "first-refresh"}));
    ASSERT_TRUE(account::save_saved_session(app(), {"a2", "r2"}));
    EXPECT_EQ(unprotect(read_bytes(session_file())), std::optional<std::string>{R"({"access":"a2","refresh":"r2"})"});
    EXPECT_EQ(account::load_saved_session(app()), (AuthTokens{"a2", "r2"}));
}

TEST_F(SavedSession, PlainJsonFilesLoad) {
    struct Case {
        char const* label;
        std::string_view bytes;
        AuthTokens expected;
    };
    Case const cases[] = {
        {"compact", R"({"access":"a","refresh":"r"})", {"a", "r"}},
        {"spaces and line breaks", " \r\n\t{ \"access\" : \"a\" ,\n \"refresh\" : \"r\" }\r\n ", {"a", "r"}},
        {"members reversed", R"({"refresh":"r","access":"a"})", {"a", "r"}},
        {"further members of any kind",
         R"({"user":{"id":5},"access":"a","x":[null,true],"refresh":"r","n":1.5})",
         {"a", "r"}},
        {"array form", R"(["a","r"])", {"a", "r"}},
        {"escapes",
         R"({"access":"\"\\\/\b\f\n\r\t","refresh":"\u00e9\ud83d\ude00"})",
         {"\"\\/\b\f\n\r\t", "é\xF0\x9F\x98\x80"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(m_data_folder);
        write_bytes(session_file(), c.bytes);
        EXPECT_EQ(account::load_saved_session(app()), c.expected);
        // Loading never rewrites the file.
        EXPECT_EQ(read_bytes(session_file()), c.bytes);
    }
}

TEST_F(SavedSession, PlainFileIsWrittenProtectedAtTheNextSave) {
    fs::create_directories(m_data_folder);
    write_bytes(session_file(), R"({"access":"old-a","refresh":"old-r"})");
    auto loaded = account::load_saved_session(app());
    // Stops the test on a failed load, because `*loaded` is passed to the save below.
    ASSERT_EQ(loaded, (AuthTokens{"old-a", "old-r"}));

    ASSERT_TRUE(account::save_saved_session(app(), *loaded));
    std::string const bytes = read_bytes(session_file());
    // The tokens are the same before and after, so differing bytes show that the save changed the
    // form from plain to protected.
    EXPECT_NE(bytes, R"({"access":"old-a","refresh":"old-r"})");
    EXPECT_EQ(unprotect(bytes), std::optional<std::string>{R"({"access":"old-a","refresh":"old-r"})"});
    EXPECT_EQ(account::load_saved_session(app()), (AuthTokens{"old-a", "old-r"}));
}

TEST_F(SavedSession, PlainFilesThatAreNoTokenRecordLoadAsNull) {
    struct Case {
        char const* label;
        std::string_view bytes;
    };
    // Each entry breaks one rule of an otherwise plausible record. Some are JSON's own: form feed
    // is not among its four whitespace characters, and a raw line break may not stand inside a
    // string. In the UTF-8 case 0xC3 starts a two-byte sequence, but a quotation mark follows
    // instead of a continuation byte. A repeated "access" is refused rather than settled by taking
    // the first or last value.
    Case const cases[] = {
        {"only access", R"({"access":"a"})"},
        {"only refresh", R"({"refresh":"r"})"},
        {"empty file", ""},
        {"only whitespace", " \n"},
        {"JSON null", "null"},
        {"byte-order mark", "\xEF\xBB\xBF{\"access\":\"a\",\"refresh\":\"r\"}"},
        {"access repeated", R"({"access":"a","access":"b","refresh":"r"})"},
        {"access a number", R"({"access":5,"refresh":"r"})"},
        {"refresh null", R"({"access":"a","refresh":null})"},
        {"name in another case", R"({"Access":"a","refresh":"r"})"},
        {"content after the value", R"({"access":"a","refresh":"r"}x)"},
        {"two values", R"({"access":"a","refresh":"r"} {})"},
        {"array of three", R"(["a","r","x"])"},
        {"array of one", R"(["a"])"},
        {"array with a number", R"(["a",1])"},
        {"invalid UTF-8 inside a token", "{\"access\":\"a\xC3\",\"refresh\":\"r\"}"},
        {"unterminated object", R"({"access":"a","refresh":"r")"},
        {"raw line break inside a string", "{\"access\":\"a\nb\",\"refresh\":\"r\"}"},
        {"a string", R"("a")"},
        {"form feed around the value", "\f{\"access\":\"a\",\"refresh\":\"r\"}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(m_data_folder);
        write_bytes(session_file(), c.bytes);
        EXPECT_EQ(account::load_saved_session(app()), std::nullopt);
    }
}

TEST_F(SavedSession, ProtectedContentIsReadUnderTheSameRules) {
    struct Case {
        char const* label;
        std::string_view plain;
        std::optional<AuthTokens> expected;
    };
    // Unprotecting successfully is not enough: the text inside passes the same checks as a plain
    // file, so a valid blob around "null" or around nothing still loads as null.
    Case const cases[] = {
        {"with whitespace and further members", " {\"x\":1, \"access\":\"a\",\"refresh\":\"r\"}\n",
         AuthTokens{"a", "r"}},
        {"array form", R"(["a","r"])", AuthTokens{"a", "r"}},
        {"JSON null", "null", std::nullopt},
        {"only access", R"({"access":"a"})", std::nullopt},
        {"empty", "", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"access\":\"a\",\"refresh\":\"r\"}", std::nullopt},
        {"invalid UTF-8", "{\"access\":\"\xFF\",\"refresh\":\"r\"}", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(m_data_folder);
        // Bypasses save, which takes a token pair and so could not produce most of these contents.
        write_bytes(session_file(), protect(c.plain));
        EXPECT_EQ(account::load_saved_session(app()), c.expected);
    }
}

TEST_F(SavedSession, ChangedProtectedBytesLoadAsNull) {
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    std::string const good = read_bytes(session_file());
    // With at least three bytes the first, middle and last index differ: for size 3 they are 0, 1
    // and 2. A shorter blob would make some cases below repeat each other.
    ASSERT_GT(good.size(), 2u);

    // Says whether Wine's data protection detects the change. Cases marked Misses are skipped
    // where the platform does not check each byte of a blob.
    enum class Wine { Notices, Misses };
    struct Case {
        char const* label;
        std::string bytes;
        Wine wine = Wine::Notices;
    };
    // Works on a copy, so `good` stays intact for the final check. XOR with 0x01 turns over the
    // lowest bit, which changes the byte whatever its value and keeps the length.
    auto flipped = [&](std::size_t index) {
        std::string bytes = good;
        bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
        return bytes;
    };
    Case const cases[] = {
        {"first byte flipped", flipped(0)},
        // The middle of this short blob lies in the header, which Wine 8 does not read all of.
        {"middle byte flipped", flipped(good.size() / 2), Wine::Misses},
        {"one byte appended", good + "x", Wine::Misses},
        {"last byte flipped", flipped(good.size() - 1)},
        {"last byte cut off", good.substr(0, good.size() - 1)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.wine == Wine::Misses && !test_support::protection_checks_every_byte())
            continue;
        // Starts from the whole damaged copy each time, so changes from earlier cases do not add
        // up.
        write_bytes(session_file(), c.bytes);
        EXPECT_EQ(account::load_saved_session(app()), std::nullopt);
    }
    // The unchanged bytes still load, so the cases above fail for the change alone.
    write_bytes(session_file(), good);
    EXPECT_EQ(account::load_saved_session(app()), (AuthTokens{"a", "r"}));
}

// Where the key lies in the configuration folder, another folder stands for another user; where the
// system holds the user's key, the platform tests cover a blob of another key.
TEST_F(SavedSession, FileProtectedForAnotherUserLoadsAsNullAndIsStillReplacedAndRemoved) {
    if (!test_support::protection_key_in_config_folder())
        GTEST_SKIP() << test_support::KEY_HELD_BY_THE_SYSTEM;
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    // Another user's key: a fresh configuration folder holds a different key.
    m_folders.redirect("XDG_CONFIG_HOME", "other-config");
    // The session file itself has not moved or changed; it fails to load because the redirected
    // configuration folder lacks the key it was protected with.
    EXPECT_EQ(account::load_saved_session(app()), std::nullopt);

    // Saving does not depend on opening the old file, so a session that cannot be read does not
    // block a new sign-in.
    ASSERT_TRUE(account::save_saved_session(app(), {"a2", "r2"}));
    EXPECT_EQ(account::load_saved_session(app()), (AuthTokens{"a2", "r2"}));

    m_folders.redirect("XDG_CONFIG_HOME", "config");
    // Back under the first key, the file is the one saved under the second, so it is unreadable
    // again. This shows that the two folders really hold different keys.
    EXPECT_EQ(account::load_saved_session(app()), std::nullopt);
    // Sign-out removes the file without needing to open its content.
    EXPECT_TRUE(account::sign_out(app()));
    EXPECT_FALSE(fs::exists(session_file()));
}

// Something else in the file's place once froze the window for good (a FIFO: the read waited for
// a writer) or ended the launcher at every start (a 1 TiB sparse file: memory for all of it was
// asked for at once). Both are damaged files: null at once, replaced by the next save.
TEST_F(SavedSession, WhatIsNoSmallRegularFileLoadsAsNullAtOnce) {
    fs::create_directories(m_data_folder);
    auto const make_sparse = [](fs::path const& path) {
        write_bytes(path, "");
        // The 1 is widened before the shift because 40 places would overflow a 32-bit int. 2 to
        // the power of 40 bytes is 1 TiB, which a file system with sparse files records without
        // allocating the space.
        test_support::resize_file(path, std::uintmax_t{1} << 40);
    };
    struct Case {
        char const* label;
        std::function<void(fs::path const&)> make;
        bool unix_only = false;
    };
    Case const cases[] = {{"FIFO", test_support::make_fifo, true}, {"1 TiB sparse file", make_sparse}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.unix_only && !test_support::has_unix_files())
            continue;
        // Clears the regular file saved by the previous pass, since a FIFO cannot be created at a
        // path that is taken. On the first pass there is nothing to remove, which is no error.
        fs::remove(session_file());
        c.make(session_file());
        EXPECT_EQ(account::load_saved_session(app()), std::nullopt);
        ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
        EXPECT_TRUE(fs::is_regular_file(session_file()));
        EXPECT_EQ(account::load_saved_session(app()), (std::optional<AuthTokens>{AuthTokens{"a", "r"}}));
    }
}

// A FIFO in place of the protection key once froze the launcher at start: opening a saved
// session read the key on the main thread, and that read waited for a writer. What is no regular
// file holds no key: the session loads as none at once, and the next save puts a new key there.
TEST_F(SavedSession, WhatIsNoRegularFileInPlaceOfTheKeyIsNoKey) {
    if (!test_support::protection_key_in_config_folder())
        GTEST_SKIP() << test_support::KEY_HELD_BY_THE_SYSTEM;
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    // Spells out where the platform layer keeps the key under the fixture's configuration folder.
    // The regular-file check after the first save confirms the path, so a moved key would fail
    // there instead of leaving the FIFO unnoticed elsewhere.
    fs::path const key = m_root / "config" / "com.fernhollow.mistvalelauncher" / "data-protection.key";
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    ASSERT_TRUE(fs::is_regular_file(key));
    fs::remove(key);
    test_support::make_fifo(key);

    // Loads on a second thread so that a read stuck on the FIFO becomes a test failure after ten
    // seconds instead of hanging the whole test run.
    auto loaded = std::async(std::launch::async, [this] { return account::load_saved_session(app()); });
    if (loaded.wait_for(std::chrono::seconds{10}) != std::future_status::ready) {
        // Must come before FAIL, which returns from the test: the destructor of a future from
        // std::async waits for its task, so a reader still blocked on the FIFO would hang the test
        // right there.
        test_support::release_fifo_readers(key);
        FAIL() << "loading the saved session waited on the FIFO in place of the key";
    }
    // The old session is lost along with its key, even though its file is untouched.
    EXPECT_EQ(loaded.get(), std::nullopt);

    ASSERT_TRUE(account::save_saved_session(app(), {"a2", "r2"}));
    EXPECT_TRUE(fs::is_regular_file(key));
    EXPECT_EQ(account::load_saved_session(app()), (AuthTokens{"a2", "r2"}));
}

// A link in the file's place had its target overwritten and narrowed to 0600.
TEST_F(SavedSession, SavingReplacesALinkInsteadOfWritingThroughIt) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    fs::create_directories(m_data_folder);
    fs::path const target = m_root / "notes.txt";
    write_bytes(target, "the player's own notes");
    test_support::set_permission_bits(target, 0644);
    // The link points at a file outside the data folder, with its own content and 0644
    // permissions, so writing or changing permissions through the link would be visible at the
    // target.
    test_support::make_symlink(target, session_file());
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    // The session path has become a file of its own: the link is gone, and the target keeps its
    // bytes and mode.
    EXPECT_FALSE(fs::is_symlink(session_file()));
    EXPECT_EQ(permission_bits(session_file()), 0600u);
    EXPECT_EQ(read_bytes(target), "the player's own notes");
    EXPECT_EQ(permission_bits(target), 0644u);
    EXPECT_EQ(account::load_saved_session(app()), (std::optional<AuthTokens>{AuthTokens{"a", "r"}}));
}

TEST_F(SavedSession, SignOutForgetsTheSession) {
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    auto signed_out = account::sign_out(app());
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(account::load_saved_session(app()), std::nullopt);
    EXPECT_TRUE(fs::is_directory(m_data_folder));
}

TEST_F(SavedSession, SignOutWithoutAFileSucceeds) {
    // A missing file counts as signed out, so the call can be repeated. It is tried both before
    // any session existed and again after a real removal.
    auto first = account::sign_out(app());
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::is_directory(m_data_folder));
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    ASSERT_TRUE(account::sign_out(app()));
    auto second = account::sign_out(app());
    EXPECT_TRUE(second) << second.error();
}

TEST_F(SavedSession, SignOutRemovesAFileThatIsNoSession) {
    fs::create_directories(m_data_folder);
    // Sign-out does not check what the file holds, so a damaged session can be cleared too.
    write_bytes(session_file(), "garbage");
    ASSERT_TRUE(account::sign_out(app()));
    EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(SavedSession, SignOutLeavesTheInstallationAndTheHandOffFile) {
    fs::create_directories(m_data_folder / "game");
    write_bytes(m_data_folder / "game" / "installed_version.json", R"({"version":"1.2.0"})");
    // Holds a token pair in the same JSON form under a similar name, so removing session files by
    // content or by a loose name match would be caught here.
    write_bytes(m_data_folder / "game" / "session.json", R"({"access":"a","refresh":"r"})");
    write_bytes(m_data_folder / "game" / "Mistvale.exe", "game");
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));

    ASSERT_TRUE(account::sign_out(app()));
    EXPECT_EQ(read_bytes(m_data_folder / "game" / "installed_version.json"), R"({"version":"1.2.0"})");
    EXPECT_EQ(read_bytes(m_data_folder / "game" / "session.json"), R"({"access":"a","refresh":"r"})");
    EXPECT_EQ(read_bytes(m_data_folder / "game" / "Mistvale.exe"), "game");
}

TEST_F(SavedSession, FolderInPlaceOfTheFileGivesTheSystemText) {
    // Creates a folder at the session file's own path, along with its parents.
    fs::create_directories(session_file());
    EXPECT_EQ(account::load_saved_session(app()), std::nullopt);

    auto saved = account::save_saved_session(app(), {"a", "r"});
    ASSERT_FALSE(saved);
    // The helper is given a text and a number for the expected error. Save and sign-out share the
    // text but not the number, 336 here and 5 below, so the two checks cannot be folded into one.
    EXPECT_TRUE(test_support::is_error(saved.error(), {"Is a directory (os error 21)", 336}));

    auto signed_out = account::sign_out(app());
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(test_support::is_error(signed_out.error(), {"Is a directory (os error 21)", 5}));
    EXPECT_TRUE(fs::is_directory(session_file()));
}

TEST_F(SavedSession, DataFolderProblemsAnswerNullOrTheirText) {
    // Each problem supplies a data folder that cannot be used and the error expected for it. Load
    // has no way to report that and answers null, while the other three calls must all give the
    // same error, `c.text`.
    for (auto const& c : test_support::data_folder_problems(m_root)) {
        SCOPED_TRACE(c.label);
        FakeApp const broken{c.data_folder};
        EXPECT_EQ(account::load_saved_session(broken), std::nullopt);

        auto saved = account::save_saved_session(broken, {"a", "r"});
        ASSERT_FALSE(saved);
        EXPECT_TRUE(test_support::is_error(saved.error(), c.text));

        auto signed_out = account::sign_out(broken);
        ASSERT_FALSE(signed_out);
        EXPECT_TRUE(test_support::is_error(signed_out.error(), c.text));

        auto path = account::session_file_path(broken);
        ASSERT_FALSE(path);
        EXPECT_TRUE(test_support::is_error(path.error(), c.text));
    }
}

// A key file can be made unreachable; a key the system holds has no such outside part.
TEST_F(SavedSession, FailedProtectionWritesNothing) {
    if (!test_support::protection_key_in_config_folder())
        GTEST_SKIP() << test_support::KEY_HELD_BY_THE_SYSTEM;
    ASSERT_TRUE(account::save_saved_session(app(), {"a", "r"}));
    std::string const before = read_bytes(session_file());

    // The key lives under the configuration folder; a file there makes the key unreachable.
    write_bytes(m_root / "config-file", "file");
    // From here on the key's path leads through a regular file, so the key can be neither read nor
    // created.
    m_folders.redirect("XDG_CONFIG_HOME", "config-file");
    auto saved = account::save_saved_session(app(), {"a2", "r2"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
    // Protection has to succeed before the session file is touched; otherwise a failed save would
    // cost the user the session that was still there.
    EXPECT_EQ(read_bytes(session_file()), before);

    // Nothing is created either when there was no file.
    ASSERT_TRUE(account::sign_out(app()));
    // The sign-out above succeeds although the key is out of reach, leaving no file. The failed
    // save must then not leave an empty or partial one in its place.
    ASSERT_FALSE(account::save_saved_session(app(), {"a3", "r3"}));
    EXPECT_FALSE(fs::exists(session_file()));
}

} // namespace

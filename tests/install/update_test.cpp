/*
 * Runs the update check and the download-and-install against a scripted HTTP server, a fake app
 * and temporary user folders, then compares the returned result, the progress events and the files
 * left on disk. Replies are queued with m_server.add in the order the requests will arrive: a
 * check takes one (the latest version), an installation takes two (latest version, then archive)
 * unless the first is refused. The failure tests pin the state that must survive, above all the
 * version record: it may change after a complete installation and at no earlier point, or the next
 * check would call a half-installed build current.
 */
#include "install/update.h"

#include "api_client/transfer.h"
#include "install/zip/errors.h"
#include "install/zip/zip_writer.h"
#include "support/file_kinds.h"
#include "support/run_task.h"
#include "support/script_server.h"
#include "support/small_disk.h"
#include "support/user_folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::FakeApp;
using test_support::hold;
using test_support::PageListens;
using test_support::read_bytes;
using test_support::run;
using test_support::Script;
using test_support::ScriptServer;
using test_support::send;
using test_support::write_bytes;

// The length is taken from the finished body: version 2.0 gives {"version":"2.0"}, so 17. The
// version is pasted in without JSON escaping, so it must contain no quotes or backslashes.
std::string latest_reply(std::string_view version) {
    std::string body = "{\"version\":\"" + std::string{version} + "\"}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Gives the head alone. The caller sends the body separately and may send less than declared, as
// the cut-connection test does with 1000 declared and 400 sent.
std::string head_with_length(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// With no declared length, the closing of the connection is what ends the body, and the client
// can't know the total in advance.
std::string const HEAD_WITHOUT_LENGTH = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";

// The client's error text is built from all three parts, "server returned 404 Not Found: " plus
// the body, so an empty body leaves the colon and space at the end.
std::string refusal(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason} +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string{body};
}

// Compared with the event payloads as text, so member order and the absence of spaces matter.
std::string progress(std::uint64_t downloaded, std::uint64_t total) {
    return "{\"downloaded\":" + std::to_string(downloaded) + ",\"total\":" + std::to_string(total) + "}";
}

// A small build: the game at the root and one data file in a folder.
std::string const BUILD_ZIP = ziptest::make_zip({
    {.name = "Mistvale.exe", .data = "game v2"},
    {.name = "data/level1.bin", .data = "level one, second build"},
});

// The order of the members matters. The paths are derived from m_folders, which must be
// constructed first, and destruction runs in reverse, so m_disk goes before the folders under
// whose root it is placed.
class Update : public ::testing::Test {
protected:
    Result<install::UpdateStatus> check(FakeApp const& app) {
        return run(m_runtime, install::check_update(app, api_client::Server{m_server.base_url()}, "token"));
    }
    // Blocks until the installation has ended, so every reply it needs must be queued before the
    // call. A test that has to act in the middle of a download starts the task itself or works
    // from the emit callback.
    Result<void> download(FakeApp const& app) {
        return run(m_runtime,
                   install::download_and_install(app, m_runtime, api_client::Server{m_server.base_url()}, "token"));
    }
    // The installation writes this file and the check compares its version with the server's.
    // Tests write it by hand to play an earlier installation.
    fs::path record() const { return m_install_folder / "installed_version.json"; }

    test_support::TemporaryUserFolders m_folders;
    fs::path m_root = m_folders.root();
    fs::path m_data_folder = m_folders.data_folder();
    fs::path m_install_folder = m_folders.install_folder();
    fs::path m_archive = m_folders.temporary_folder() / "mistvale-update.zip";
    ScriptServer m_server;
    common::Runtime m_runtime{2, 1};
    // A small disk for the user's cache folder, which holds the private temporary folder.
    std::optional<test_support::SmallDisk> m_disk;
};

// The comparison is plain equality, with no ordering of versions: an installed 1.10.0 against an
// offered 1.4.0 is reported as not up to date, just like an older build would be.
TEST_F(Update, CheckComparesTheInstalledTextByteForByte) {
    struct Case {
        std::string_view name;
        std::string_view server_version;
        // nullopt means that no record file exists, which is not the same as a record with an
        // empty version: against an empty server text the first is out of date and the second is
        // current.
        std::optional<std::string_view> record;
        bool up_to_date;
    };
    Case const cases[] = {
        {"first start, nothing installed", "1.4.0", std::nullopt, false},
        {"identical text", "1.4.0", R"({"version":"1.4.0"})", true},
        {"trailing space", "1.4.0", R"({"version":"1.4.0 "})", false},
        {"other letter case", "1.4.0-Beta", R"({"version":"1.4.0-beta"})", false},
        {"installed build newer", "1.4.0", R"({"version":"1.10.0"})", false},
        {"empty against empty", "", R"({"version":""})", true},
        {"empty server text, no record", "", std::nullopt, false},
        {"record not JSON", "1.4.0", "1.4.0", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case needs a fresh folder. The record left by "empty against empty" would otherwise
        // make the following case, which expects no record, come out as up to date.
        fs::remove_all(m_data_folder, ignored);
        if (c.record)
            write_bytes(record(), *c.record);
        m_server.add({send(latest_reply(c.server_version))});
        FakeApp app{m_data_folder, PageListens::No};
        auto status = check(app);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->version, c.server_version);
        EXPECT_EQ(status->up_to_date, c.up_to_date);
        EXPECT_TRUE(fs::is_directory(m_install_folder));
        // Without a record nothing but the check can have created the folder, and it must leave it
        // empty: a check that wrote a record would make the next one report an uninstalled build
        // as current.
        if (!c.record) {
            EXPECT_TRUE(fs::is_empty(m_install_folder));
        }
        EXPECT_TRUE(app.events().empty());
    }
}

// Compares the whole text, which fixes the member order as well as the escaping: the version a"b
// must come out as a\"b.
TEST_F(Update, CheckAnswersTheServersStatusInMemberOrder) {
    EXPECT_EQ(install::to_json({"1.0.0", true}), R"({"version":"1.0.0","up_to_date":true})");
    EXPECT_EQ(install::to_json({"a\"b", false}), R"({"version":"a\"b","up_to_date":false})");
}

TEST_F(Update, CheckThatCannotReachTheServerCreatesNoInstallFolder) {
    FakeApp app{m_data_folder, PageListens::No};
    std::string const closed_base = m_server.base_url();
    m_server.stop();
    auto status = run(m_runtime, install::check_update(app, api_client::Server{closed_base}, "token"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "error sending request for url (" + closed_base + "/client/latest)");
    // The folder is created after the server has answered. A download does it the other way round,
    // see RefusedDownloadCreatesNoArchive.
    EXPECT_FALSE(fs::exists(m_root / "data" / "com.fernhollow.mistvalelauncher"));
}

TEST_F(Update, CheckWithARefusedTokenCreatesNoInstallFolder) {
    m_server.add({send(refusal(401, "Unauthorized", "missing or invalid access token"))});
    FakeApp app{m_data_folder, PageListens::No};
    auto status = check(app);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "server returned 401 Unauthorized: missing or invalid access token");
    EXPECT_FALSE(fs::exists(m_data_folder));
}

TEST_F(Update, ProgressFollowsTheChunksAsTheyArrive) {
    // Holds between the pieces, released by each event, make the chunk boundaries certain.
    struct Case {
        std::string_view name;
        std::string head;
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    // The cut at 40 bytes is arbitrary. The counts in the events are running totals, so the two
    // pieces give 40 and then the full size, not the size of the rest.
    std::string const first = BUILD_ZIP.substr(0, 40);
    std::string const rest = BUILD_ZIP.substr(40);
    std::uint64_t const size = BUILD_ZIP.size();
    Case const cases[] = {
        {"no declared length: total is 0 in every event",
         HEAD_WITHOUT_LENGTH,
         {first, rest},
         {progress(40, 0), progress(size, 0)}},
        {"declared 350 in 100, 200 and 50",
         head_with_length(350),
         {std::string(100, 'a'), std::string(200, 'b'), std::string(50, 'c')},
         {progress(100, 350), progress(300, 350), progress(350, 350)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Script body{send(c.head)};
        // Holds stand between pieces and not before the first, since no event could release that
        // one: three pieces give send, hold, send, hold, send.
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0)
                body.push_back(hold());
            body.push_back(send(c.pieces[i]));
        }
        m_server.add({send(latest_reply("2.0"))});
        m_server.add(std::move(body));
        FakeApp app{m_data_folder, PageListens::No};
        // One release per hold: the server counts releases across connections.
        app.set_on_emit([this, &app, pieces = c.pieces.size()] {
            // The event for one piece lets the next one go. The last event must release nothing,
            // because a spare release would open the next case's first hold early and its first
            // two pieces could arrive as one chunk.
            if (app.events().size() < pieces)
                m_server.release();
        });
        // The second case sends plain letters, so its installation fails once the download is
        // complete. The events are compared whatever the result is.
        auto result = download(app);
        EXPECT_EQ(app.progress_payloads(), c.expected);
        (void)result;
    }
}

TEST_F(Update, EmptyBodySendsNoEventAndLeavesAnEmptyArchive) {
    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(0))});
    FakeApp app{m_data_folder, PageListens::No};
    auto result = download(app);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix, so the detail after the general text is left open.
    EXPECT_EQ(result.error().rfind(install::zip::INVALID_ARCHIVE, 0), 0u) << result.error();
    EXPECT_TRUE(app.events().empty());
    // The archive is created as soon as the head is accepted, before any chunk arrives, which is
    // why an empty body still leaves a file.
    ASSERT_TRUE(fs::is_regular_file(m_archive));
    EXPECT_EQ(fs::file_size(m_archive), 0u);
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Update, RefusedDownloadCreatesNoArchive) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    Case const cases[] = {
        {refusal(401, "Unauthorized", "missing or invalid access token"),
         "server returned 401 Unauthorized: missing or invalid access token"},
        {refusal(404, "Not Found", ""), "server returned 404 Not Found: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        m_server.add({send(latest_reply("2.0"))});
        m_server.add({send(c.reply)});
        FakeApp app{m_data_folder, PageListens::No};
        auto result = download(app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // The status is examined before the archive is created, so a refusal leaves no file
        // behind.
        EXPECT_FALSE(fs::exists(m_archive));
        EXPECT_TRUE(app.events().empty());
        // The install folder is resolved before the server is asked.
        EXPECT_TRUE(fs::is_directory(m_install_folder));
    }
}

TEST_F(Update, RefusedLatestVersionStopsBeforeTheDownload) {
    m_server.add({send(refusal(401, "Unauthorized", "no"))});
    FakeApp app{m_data_folder, PageListens::No};
    auto result = download(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "server returned 401 Unauthorized: no");
    // One request means that the installation gave up after the version query and didn't go on to
    // ask for the archive.
    EXPECT_EQ(m_server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(m_archive));
}

TEST_F(Update, CutConnectionKeepsThePartialArchiveUntilTheNextRun) {
    m_server.add({send(latest_reply("2.0"))});
    // The script ends 600 bytes short of the declared length, which the client sees as a failed
    // read of the body.
    m_server.add({send(head_with_length(1000)), send(std::string(400, 'x'))});
    FakeApp app{m_data_folder, PageListens::No};
    auto result = download(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), api_client::BODY_READ_FAILED);
    ASSERT_TRUE(fs::is_regular_file(m_archive));
    EXPECT_EQ(read_bytes(m_archive), std::string(400, 'x'));
    // The 400 bytes may arrive in one chunk or several, so the number of events isn't fixed. The
    // last one must still show all 400.
    auto const events = app.progress_payloads();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), progress(400, 1000));

    // A refused download leaves the earlier run's archive alone; a good head empties it.
    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(refusal(404, "Not Found", ""))});
    FakeApp refused{m_data_folder, PageListens::No};
    ASSERT_FALSE(download(refused));
    EXPECT_EQ(fs::file_size(m_archive), 400u);

    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(0))});
    FakeApp next{m_data_folder, PageListens::No};
    // This run fails too, as an empty file is no archive, but its accepted head has already cut
    // the old 400 bytes down to 0.
    ASSERT_FALSE(download(next));
    EXPECT_EQ(fs::file_size(m_archive), 0u);
}

TEST_F(Update, InstallRecordsTheDownloadsOwnVersionAndKeepsOtherFiles) {
    write_bytes(m_install_folder / "saves/slot1.sav", "my progress");
    // Longer than the new content on purpose: writing over it without truncating would leave the
    // tail of the old text after "game v2".
    write_bytes(m_install_folder / "Mistvale.exe", "game v1, much longer than the new one");
    write_bytes(record(), R"({"version":"1.0"})");

    // The check sees 1.5, the server moves on to 2.0 before the download asks again.
    m_server.add({send(latest_reply("1.5"))});
    FakeApp app{m_data_folder, PageListens::No};
    auto status = check(app);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->version, "1.5");
    EXPECT_FALSE(status->up_to_date);

    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(BUILD_ZIP.size())), send(BUILD_ZIP)});
    auto result = download(app);
    ASSERT_TRUE(result) << result.error();

    // The installation asks for the latest version itself and records that answer. Recording the
    // 1.5 seen by the check would label the 2.0 files wrongly.
    EXPECT_EQ(read_bytes(record()), R"({"version":"2.0"})");
    EXPECT_EQ(read_bytes(m_install_folder / "Mistvale.exe"), "game v2");
    EXPECT_EQ(read_bytes(m_install_folder / "data/level1.bin"), "level one, second build");
    EXPECT_EQ(read_bytes(m_install_folder / "saves/slot1.sav"), "my progress");
    EXPECT_FALSE(fs::exists(m_archive));
    auto const events = app.progress_payloads();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), progress(BUILD_ZIP.size(), BUILD_ZIP.size()));

    // Both requests carried the token; the download asked for the Windows build.
    auto const requests = m_server.requests();
    // One request from the check and two from the installation, so index 2 is the archive request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].rfind("GET /client/download?platform=windows HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[2].find("Bearer token\r\n"), std::string::npos);

    // The next check finds the recorded version current.
    m_server.add({send(latest_reply("2.0"))});
    auto again = check(app);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->up_to_date);
}

TEST_F(Update, EncryptedEntryFailsAndKeepsTheOldVersionRecord) {
    write_bytes(record(), R"({"version":"1.0"})");
    // Bit 0 of an entry's flags marks it as encrypted in the ZIP format. The plain entry comes
    // first so that the failure happens with one file already unpacked.
    std::string const archive = ziptest::make_zip({
        {.name = "a.txt", .data = "plain"},
        {.name = "b.txt", .data = "secret", .flags = 1},
    });
    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(archive.size())), send(archive)});
    FakeApp app{m_data_folder, PageListens::No};
    auto result = download(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unsupported Zip archive: Password required to decrypt file");
    // Files unpacked before the failure stay; there is no rollback. The old version in the record
    // is what makes the next check offer the update again.
    EXPECT_EQ(read_bytes(m_install_folder / "a.txt"), "plain");
    EXPECT_FALSE(fs::exists(m_install_folder / "b.txt"));
    EXPECT_EQ(read_bytes(record()), R"({"version":"1.0"})");
    EXPECT_EQ(read_bytes(m_archive), archive);
}

TEST_F(Update, ArchiveIsNeverWrittenThroughALink) {
    if (!test_support::has_unix_files())
        GTEST_SKIP() << test_support::NO_UNIX_FILES;
    // Another program's link at the archive's place must not redirect the download's bytes.
    fs::path const target = m_root / "elsewhere.txt";
    write_bytes(target, "untouched");
    // No download has run yet, so the test creates the temporary folder itself to have a place for
    // the link. Setting the permissions explicitly makes them independent of the umask.
    fs::create_directories(m_archive.parent_path());
    fs::permissions(m_archive.parent_path(), fs::perms::owner_all);
    test_support::make_symlink(target, m_archive);
    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(BUILD_ZIP.size())), send(BUILD_ZIP)});
    FakeApp app{m_data_folder, PageListens::No};
    auto result = download(app);
    EXPECT_FALSE(result);
    EXPECT_EQ(read_bytes(target), "untouched");
    EXPECT_FALSE(fs::exists(record()));
}

// A download that never ends, or one larger than the disk: the archive once filled the temporary
// folder's disk and stayed there after the failure.
TEST_F(Update, ArchiveThatTheDiskCannotTakeIsRefusedOrRemoved) {
    constexpr std::uint64_t DISK_SIZE = 1024 * 1024;
    // Must be in place before the first download creates its temporary folder under cache, or the
    // archive would land on the ordinary disk.
    m_disk.emplace(m_root / "cache", DISK_SIZE);
    if (!m_disk->mounted())
        GTEST_SKIP() << m_disk->skip_reason();
    struct Case {
        std::string_view label;
        Script download;
        // Used as zero or not zero, since the number of chunks that fit before the disk is full
        // isn't fixed.
        std::size_t events;
    };
    std::string const endless(3 * DISK_SIZE, 'z');
    Case const cases[] = {
        // Refused before the archive is created, so nothing is written at all.
        {"a declared length larger than the disk", {send(head_with_length(2 * DISK_SIZE))}, 0},
        // Written until the disk is full, then removed at once.
        {"no declared length and more bytes than the disk holds", {send(HEAD_WITHOUT_LENGTH), send(endless)}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        write_bytes(record(), R"({"version":"1.0"})");
        m_server.add({send(latest_reply("2.0"))});
        m_server.add(c.download);
        FakeApp app{m_data_folder, PageListens::No};
        auto result = download(app);
        ASSERT_FALSE(result);
        // Both cases give the same text, whether the declared length was refused beforehand or a
        // write failed.
        EXPECT_EQ(result.error(), "No space left on device (os error 28)");
        EXPECT_FALSE(fs::exists(m_archive));
        EXPECT_EQ(read_bytes(record()), R"({"version":"1.0"})");
        EXPECT_EQ(app.events().empty(), c.events == 0);
        // The disk is free again: only the (empty) lock file and folders remain.
        EXPECT_GT(fs::space(m_disk->folder()).available, DISK_SIZE - 64 * 1024);
    }
    // A build that fits still installs.
    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(BUILD_ZIP.size())), send(BUILD_ZIP)});
    FakeApp app{m_data_folder, PageListens::No};
    auto result = download(app);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_bytes(m_install_folder / "Mistvale.exe"), "game v2");
}

// A reload during a download once started a second one into the same archive. The second
// installation, from this process or another, is refused while the first runs, before it sends
// its download request, and the first completes undisturbed.
TEST_F(Update, SecondInstallationWhileOneRunsIsRefused) {
    std::string const first = BUILD_ZIP.substr(0, 40);
    std::string const rest = BUILD_ZIP.substr(40);
    m_server.add({send(latest_reply("2.0"))});
    m_server.add({send(head_with_length(BUILD_ZIP.size())), send(first), hold(), send(rest)});
    FakeApp app{m_data_folder, PageListens::No};
    std::promise<void> first_chunk_written;
    // The second chunk emits again, and a second set_value would throw, hence the once_flag. It
    // can be neither copied nor moved, so the callback holds it through a shared pointer.
    app.set_on_emit([&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { first_chunk_written.set_value(); });
    });
    auto running = test_support::start(
        m_runtime, install::download_and_install(app, m_runtime, api_client::Server{m_server.base_url()}, "token"));
    // From here the first installation is certainly in its download and waits at the hold, so the
    // second call meets a running one. The time limit turns a hang into a failure.
    ASSERT_EQ(first_chunk_written.get_future().wait_for(std::chrono::seconds{30}), std::future_status::ready);

    // The first server is busy with the running download; the second call asks another.
    ScriptServer other;
    other.add({send(latest_reply("2.0"))});
    FakeApp second{m_data_folder, PageListens::No};
    auto refused =
        run(m_runtime, install::download_and_install(second, m_runtime, api_client::Server{other.base_url()}, "token"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another update is already being installed");
    EXPECT_EQ(refused.error(), install::INSTALLATION_UNDER_WAY);
    // The version query was sent and the archive request was not.
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_TRUE(second.events().empty());

    // Released after the second call has been refused, so the two overlap for its whole duration.
    m_server.release();
    ASSERT_EQ(running.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    auto finished = *running.get();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(read_bytes(m_install_folder / "data/level1.bin"), "level one, second build");
    EXPECT_FALSE(fs::exists(m_archive));

    // Once the first has ended, the next one runs.
    m_server.add({send(latest_reply("2.1"))});
    m_server.add({send(head_with_length(BUILD_ZIP.size())), send(BUILD_ZIP)});
    FakeApp third{m_data_folder, PageListens::No};
    auto again = download(third);
    ASSERT_TRUE(again) << again.error();
    // The third run installs the same bytes as the first, so the 2.1 in the record is what shows
    // that it ran to the end.
    EXPECT_EQ(read_bytes(record()), R"({"version":"2.1"})");
}

} // namespace

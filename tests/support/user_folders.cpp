/*
 * Gives tests private user folders and an application handle that records what it is sent. Each
 * redirected variable goes through set(), which saves the old value before changing it, and the
 * destructor puts the saved values back in reverse. The environment belongs to the whole process,
 * so folders nested inside others must end first. The remaining helpers prepare data folders that
 * cannot be used and read or write whole files.
 */
#include "support/user_folders.h"

#include "common/identity.h"
#include "support/user_folders_os.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace test_support {

namespace fs = std::filesystem;

TemporaryUserFolders::TemporaryUserFolders(std::vector<std::pair<std::string, std::string>> extra_folders)
    : m_root("tidewell-test") {
    std::error_code ignored;
    for (char const* folder : {"home", "runtime", "tmp"})
        fs::create_directory(root() / folder, ignored);
    // Libraries refuse a runtime folder that others may enter.
    fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace, ignored);
    set("HOME", root() / "home");
    set("XDG_DATA_HOME", root() / "data");
    set("XDG_CONFIG_HOME", root() / "config");
    set("XDG_CACHE_HOME", root() / "cache");
    set("XDG_STATE_HOME", root() / "state");
    set("XDG_RUNTIME_DIR", root() / "runtime");
    set("TMPDIR", root() / "tmp");
    for (auto const& [name, folder] : user_folders_os::system_folder_variables())
        redirect(name, folder);
    // These come last, so they win over the settings above. An extra TMPDIR named "other" saves
    // root()/tmp as its old value; on the way out that is restored first, then the value from
    // before this object.
    for (auto const& [name, folder] : extra_folders) {
        fs::create_directories(root() / folder, ignored);
        redirect(name, folder);
    }
}

TemporaryUserFolders::~TemporaryUserFolders() {
    // Last change first, so that a variable changed twice ends as it was before the first.
    for (auto it = m_saved_environment.rbegin(); it != m_saved_environment.rend(); ++it)
        set_environment(it->first, it->second);
}

fs::path TemporaryUserFolders::data_folder() const {
    return root() / "data" / std::string{common::APPLICATION_ID};
}

fs::path TemporaryUserFolders::temporary_folder() const {
    return user_folders_os::launcher_temporary_folder(root());
}

// A given folder must be relative: joining an absolute path to root() would yield that path alone.
void TemporaryUserFolders::redirect(std::string const& name, std::optional<std::string> const& folder) {
    if (!folder) {
        set(name, std::nullopt);
        return;
    }
    set(name, root() / *folder);
}

void TemporaryUserFolders::set(std::string const& name, std::optional<fs::path> const& value) {
    m_saved_environment.emplace_back(name, environment(name));
    if (!value) {
        set_environment(name, std::nullopt);
        return;
    }
    // In C++20 u8string() yields char8_t text, which std::string does not take directly, hence the
    // copy through iterators.
    auto const text = value->u8string();
    set_environment(name, std::string{text.begin(), text.end()});
}

Result<void> FakeApp::emit(std::string_view event, std::string payload_json) const {
    {
        // The lock ends with this block, before the callback runs; a callback that calls events()
        // would otherwise deadlock on the mutex.
        std::lock_guard lock{m_events_mutex};
        m_events.push_back({std::string{event}, std::move(payload_json)});
    }
    if (m_on_emit)
        m_on_emit();
    // A refused event has been recorded by now, so events() shows it as well.
    if (m_listens == PageListens::No)
        return Error{"no page listens"};
    return {};
}

std::vector<FakeApp::Event> FakeApp::events() const {
    std::lock_guard lock{m_events_mutex};
    return m_events;
}

std::vector<std::string> FakeApp::progress_payloads() const {
    std::vector<std::string> payloads;
    for (auto const& event : events()) {
        EXPECT_EQ(event.name, "download-progress");
        payloads.push_back(event.payload);
    }
    return payloads;
}

std::vector<DataFolderProblem> data_folder_problems(fs::path const& root) {
    std::string const application{common::APPLICATION_ID};
    write_bytes(root / "blocked-1" / application, "file");
    write_bytes(root / "blocked-2", "file");
    return {
        {"no local data folder", Error{"unknown path"}, "unknown path"},
        {"a file in place of the data folder", root / "blocked-1" / application, {"File exists (os error 17)", 183}},
        {"a file in place of a folder above it",
         root / "blocked-2" / "share" / application,
         {"File exists (os error 17)", 183}},
        // (Windows: ERROR_FILENAME_EXCED_RANGE; Wine 8 answers ERROR_FILE_NOT_FOUND.)
        {"a name no file system allows",
         root / std::string(300, 'x') / application,
         {"File name too long (os error 36)", {206, 2}}},
    };
}

std::string read_bytes(fs::path const& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void write_bytes(fs::path const& path, std::string_view bytes) {
    // If the folder cannot be made, opening the file fails and the check at the end reports it.
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
}

} // namespace test_support

#include "support/user_folders.h"

#include "common/identity.h"
#include "support/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace test_support {

namespace fs = std::filesystem;

TemporaryUserFolders::TemporaryUserFolders(std::vector<std::pair<std::string, std::string>> extra_folders) {
    try {
        m_root = make_temporary_folder("tidewell-test");
    } catch (std::exception const& error) {
        ADD_FAILURE() << error.what();
        return;
    }
    for (char const* folder : {"home", "runtime", "tmp"})
        fs::create_directory(m_root / folder);
    set("HOME", m_root / "home");
    set("XDG_DATA_HOME", m_root / "data");
    set("XDG_CONFIG_HOME", m_root / "config");
    set("XDG_CACHE_HOME", m_root / "cache");
    set("XDG_STATE_HOME", m_root / "state");
    set("XDG_RUNTIME_DIR", m_root / "runtime");
    set("TMPDIR", m_root / "tmp");
#ifdef _WIN32
    // Windows takes its temporary folder from TMP, then TEMP.
    set("TMP", m_root / "tmp");
    set("TEMP", m_root / "tmp");
#endif
    for (auto const& [name, folder] : extra_folders) {
        fs::create_directory(m_root / folder);
        set(name, m_root / folder);
    }
}

TemporaryUserFolders::~TemporaryUserFolders() {
    for (auto const& [name, value] : m_saved_environment)
        set_environment(name, value);
    if (!m_root.empty()) {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
}

fs::path TemporaryUserFolders::data_folder() const {
    return m_root / "data" / std::string{common::APPLICATION_ID};
}

void TemporaryUserFolders::set(std::string const& name, fs::path const& value) {
    char const* old = std::getenv(name.c_str());
    m_saved_environment.emplace_back(name, old ? std::optional<std::string>{old} : std::nullopt);
    auto const text = value.u8string();
    set_environment(name, std::string{text.begin(), text.end()});
}

Result<void> FakeApp::emit(std::string_view event, std::string payload_json) const {
    std::lock_guard lock{m_events_mutex};
    m_events.push_back({std::string{event}, std::move(payload_json)});
    return {};
}

std::vector<FakeApp::Event> FakeApp::events() const {
    std::lock_guard lock{m_events_mutex};
    return m_events;
}

std::string read_bytes(fs::path const& path) {
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void write_bytes(fs::path const& path, std::string_view bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
}

} // namespace test_support

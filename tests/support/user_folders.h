#pragma once

#include "common/app_handle.h"
#include "common/result.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the tests of the commands share: a private set of user folders, so that no test touches
// the real user's session, key or game, and an application handle that records events.
namespace test_support {

// For its lifetime, points HOME, the XDG folders and TMPDIR at subfolders of one fresh
// temporary folder (HOME, the runtime and temporary folders exist; the others are left for the
// code under test to create), plus each variable of `extra_folders` at a folder of the given name
// made in the root; restores the variables and removes the folder afterwards.
class TemporaryUserFolders {
public:
    explicit TemporaryUserFolders(std::vector<std::pair<std::string, std::string>> extra_folders = {});
    ~TemporaryUserFolders();
    TemporaryUserFolders(TemporaryUserFolders const&) = delete;
    TemporaryUserFolders& operator=(TemporaryUserFolders const&) = delete;

    // With every link resolved, so it compares equal to paths that programs report.
    std::filesystem::path const& root() const { return m_root; }
    // Where the launcher keeps its files: <XDG_DATA_HOME>/com.fernhollow.mistvalelauncher.
    std::filesystem::path data_folder() const;
    std::filesystem::path install_folder() const { return data_folder() / "game"; }

private:
    void set(std::string const& name, std::filesystem::path const& value);

    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_environment;
};

// An application handle over a given data folder; emitted events are kept in order.
class FakeApp final : public common::AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    explicit FakeApp(Result<std::filesystem::path> data_folder) : m_data_folder(std::move(data_folder)) {}

    Result<std::filesystem::path> data_folder() const override { return m_data_folder; }
    Result<void> emit(std::string_view event, std::string payload_json) const override;

    std::vector<Event> events() const;

private:
    Result<std::filesystem::path> m_data_folder;
    mutable std::mutex m_events_mutex;
    mutable std::vector<Event> m_events;
};

// Whole-file helpers that bypass the launcher's own file code.
std::string read_bytes(std::filesystem::path const& path);
void write_bytes(std::filesystem::path const& path, std::string_view bytes);

} // namespace test_support

#pragma once

#include "common/app_handle.h"
#include "common/result.h"
#include "support/environment.h"
#include "support/os_error.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the tests of the commands share: a private set of user folders, so that no test touches
// the real user's session, key or game, and an application handle that records events.
namespace test_support {

// For its lifetime, points HOME, the XDG folders, TMPDIR and the system's own temporary-folder
// variables (Windows: TMP and TEMP) at subfolders of one fresh temporary folder, plus each
// variable of `extra_folders` at a folder of the given name made in the root; HOME, the runtime
// folder (private to the user), the temporary folder and the extra folders exist, the others are
// left for the code under test to create. Afterwards the variables are as they were and the
// folder is gone. Throws when no temporary folder can be made, which fails the test.
class TemporaryUserFolders {
public:
    explicit TemporaryUserFolders(std::vector<std::pair<std::string, std::string>> extra_folders = {});
    ~TemporaryUserFolders();
    TemporaryUserFolders(TemporaryUserFolders const&) = delete;
    TemporaryUserFolders& operator=(TemporaryUserFolders const&) = delete;

    // With every link resolved, so it compares equal to paths that programs report.
    std::filesystem::path const& root() const { return m_root.path(); }
    // Where the launcher keeps its files: <XDG_DATA_HOME>/com.fernhollow.mistvalelauncher.
    std::filesystem::path data_folder() const;
    std::filesystem::path install_folder() const { return data_folder() / "game"; }
    // Where the launcher puts its temporary files (the update archive) with these folders: the
    // user's private cache folder on Linux, the folder TMP names on Windows.
    std::filesystem::path temporary_folder() const;

    // Points `name` at `folder` below root() (not made here), or removes the variable for
    // std::nullopt, until these folders end.
    void redirect(std::string const& name, std::optional<std::string> const& folder);

private:
    void set(std::string const& name, std::optional<std::filesystem::path> const& value);

    TemporaryFolder m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_environment;
};

// The folders the whole test program runs in, made by the suite's main (launcher_test_main)
// before the first test and removed after the last.
TemporaryUserFolders const& folders_of_the_run();

// Whether the page takes the events: when it does not, every emit fails, which a command must
// shrug off.
enum class PageListens { Yes, No };

// An application handle over a given data folder; emitted events are kept in order.
class FakeApp final : public common::AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    explicit FakeApp(Result<std::filesystem::path> data_folder, PageListens listens = PageListens::Yes)
        : m_data_folder(std::move(data_folder)), m_listens(listens) {}

    Result<std::filesystem::path> data_folder() const override { return m_data_folder; }
    Result<void> emit(std::string_view event, std::string payload_json) const override;

    // Called after each event is recorded, on the emitting thread: lets a test pace a scripted
    // server by the events it sees.
    void set_on_emit(std::function<void()> on_emit) { m_on_emit = std::move(on_emit); }

    std::vector<Event> events() const;
    // The payloads of the events, each of which must be a download-progress event.
    std::vector<std::string> progress_payloads() const;

private:
    Result<std::filesystem::path> m_data_folder;
    PageListens m_listens;
    std::function<void()> m_on_emit;
    mutable std::mutex m_events_mutex;
    mutable std::vector<Event> m_events;
};

// A data folder that an application handle may yield and no command can use, with the text every
// command that needs the folder must answer.
struct DataFolderProblem {
    std::string label;
    Result<std::filesystem::path> data_folder;
    ExpectedError text;
};

// Each problem made ready below `root`: no local data folder at all, a file in the data folder's
// place, a file in place of a folder above it, and a name no file system allows.
std::vector<DataFolderProblem> data_folder_problems(std::filesystem::path const& root);

// Whole-file helpers that bypass the launcher's own file code. Writing makes the folders above.
std::string read_bytes(std::filesystem::path const& path);
void write_bytes(std::filesystem::path const& path, std::string_view bytes);

} // namespace test_support

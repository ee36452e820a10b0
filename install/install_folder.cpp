#include "install/install_folder.h"

#include "common/json.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INSTALL_FOLDER_NAME = "game";
constexpr std::string_view VERSION_FILE_NAME = "installed_version.json";

} // namespace

Result<fs::path> game_dir(common::AppHandle const& app) {
    auto data_folder = app.data_folder();
    if (!data_folder)
        return Error{data_folder.error()};
    fs::path folder = *data_folder / INSTALL_FOLDER_NAME;
    if (auto created = platform::create_directories(folder); !created)
        return Error{created.error()};
    return folder;
}

std::optional<std::string> read_installed_version(fs::path const& install_folder) {
    auto text = platform::read_file(install_folder / VERSION_FILE_NAME);
    if (!text)
        return std::nullopt;
    // The record is only ever written as an object, so an array is not a record of ours.
    auto values = common::json::read_string_record(*text, {"version"}, common::json::ArrayForm::Rejected);
    if (!values)
        return std::nullopt;
    return std::move((*values)[0]);
}

Result<void> write_installed_version(fs::path const& install_folder, std::string_view version) {
    std::string const text = common::json::ObjectWriter{}.add("version", version).finish();
    return platform::write_file(install_folder / VERSION_FILE_NAME, text);
}

} // namespace install

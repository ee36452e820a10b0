#include "install/install_folder.h"

#include "common/json.h"
#include "layout/layout.h"
#include "platform/files.h"

namespace install {

namespace fs = std::filesystem;

std::optional<std::string> read_installed_version(fs::path const& install_folder) {
    auto text = platform::read_file(install_folder / layout::VERSION_RECORD_FILE);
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
    return platform::write_file(install_folder / layout::VERSION_RECORD_FILE, text);
}

} // namespace install

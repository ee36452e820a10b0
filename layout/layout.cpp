/*
 * Builds the launcher's per-user folder paths by joining fixed names onto a base folder, handing a
 * failed look-up back to the caller.
 */
#include "layout/layout.h"

#include "common/identity.h"
#include "platform/folders.h"

namespace layout {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INSTALL_FOLDER_NAME = "game";

} // namespace

Result<fs::path> data_folder() {
    auto base = platform::local_data_folder();
    if (!base)
        return base;
    return *base / common::APPLICATION_ID;
}

Result<fs::path> install_folder(common::AppHandle const& app) {
    // The base comes from the handle, not from data_folder() above, so the handle decides where
    // the game lands.
    auto data = app.data_folder();
    if (!data)
        return data;
    fs::path folder = *data / INSTALL_FOLDER_NAME;
    if (auto created = platform::create_directories(folder); !created)
        return std::move(created).failure();
    return folder;
}

} // namespace layout

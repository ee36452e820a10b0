#pragma once

#include "api_client/server.h"
#include "common/app_handle.h"
#include "common/result.h"
#include "common/runtime.h"

#include <string>
#include <string_view>

namespace install {

// The one event the native side sends unasked; its payload is {"downloaded":N,"total":N}.
inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "download-progress";

// The answer to a second installation while one is under way, in this process or another: both
// would write the one archive and the one install folder.
inline constexpr std::string_view INSTALLATION_UNDER_WAY = "another update is already being installed";

struct UpdateStatus {
    std::string version;
    bool up_to_date = false;
};

// {"version":"…","up_to_date":true|false}
std::string to_json(UpdateStatus const& status);

// Asks `server` for the latest version, then resolves the install folder and compares the
// installed version text byte for byte.
common::Task<Result<UpdateStatus>> check_update(common::AppHandle const& app, api_client::Server server,
                                                std::string access_token);

// Downloads the current build from `server` into the private temporary folder with one
// `download-progress` event per body chunk, unpacks it over the install folder, deletes it and
// records the version.
// Holds a lock in the temporary folder from before the download to the end, and refuses with
// INSTALLATION_UNDER_WAY while another holds it. A declared length that the temporary folder's
// disk cannot take fails before the archive is created, with the OS text for a full disk; a
// failure to write or close the archive removes it, so a full disk is freed at once.
common::Task<Result<void>> download_and_install(common::AppHandle const& app, common::Runtime& runtime,
                                                api_client::Server server, std::string access_token);

} // namespace install

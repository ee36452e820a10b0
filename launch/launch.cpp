#include "launch/launch.h"

#include "layout/layout.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <string>

namespace launch {

namespace fs = std::filesystem;

namespace {

std::string game_not_found(fs::path const& executable) {
    std::string text{GAME_NOT_FOUND};
    text.replace(text.find("{}"), 2, platform::path_text(executable));
    return text;
}

} // namespace

Result<void> launch_game(common::AppHandle const& app, common::AuthTokens const& tokens) {
    auto install_folder = layout::install_folder(app);
    if (!install_folder)
        return Error{install_folder.error()};
    // The hand-off file goes first, so it is in place before the game can look for it.
    if (auto written = write_session_file(*install_folder, tokens); !written)
        return written;
    return spawn_game(*install_folder);
}

Result<void> write_session_file(fs::path const& install_folder, common::AuthTokens const& tokens) {
    // The tokens are written in the clear for the game, so only this user may read them.
    return platform::write_file(install_folder / layout::HAND_OFF_FILE, common::to_json(tokens),
                                platform::Access::OwnerOnly);
}

Result<void> spawn_game(fs::path const& install_folder) {
    // Joined with the platform's own separator. The Windows launcher joins with a backslash,
    // which is the same thing there; here a backslash would become part of the file name.
    fs::path const executable = install_folder / layout::GAME_EXECUTABLE;
    // Any failure of the look-up (absent, dangling link, refused, a name too long) is reported
    // as a missing game; a folder of that name passes and fails only at the start below.
    if (!platform::query_attributes(executable))
        return Error{game_not_found(executable)};
    return platform::start_process(executable, install_folder);
}

} // namespace launch

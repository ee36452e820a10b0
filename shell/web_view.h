#pragma once

#include "common/result.h"
#include "shell/app_icon.h"
#include "shell/bridge.h"
#include "shell/page_files.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The window and its web view. Only the backends, web_view_gtk.cpp and web_view_webview2.cpp (with
// the Win32 window of window_win32.cpp), know the toolkit; the rest of the shell sees this interface
// and the bridge's PageHost.
namespace shell {

struct WindowSettings {
    std::string_view title;
    int width = 0; // client area, logical pixels
    int height = 0;
};

// Work is handed to the main thread at most once a frame (of a 60 Hz display). A download posts
// one progress event per body chunk, some hundreds a second on a fast line, and each hand-off
// costs one script evaluation in the page: a message to the web process and a script compiled and
// run there, and a redraw of the bar that no display shows. What arrives within a frame goes to
// the page in one evaluation instead, every event still its own delivery and all in order; a
// reply that follows a hand-off closely waits for the rest of that frame.
inline constexpr std::chrono::milliseconds HAND_OFF_INTERVAL{16};

// How long a wake-up waits for its frame when the last hand-off began at `last_hand_off`; zero
// once that frame is over.
inline std::chrono::milliseconds hand_off_wait(std::chrono::steady_clock::time_point last_hand_off) {
    auto const wait = std::chrono::ceil<std::chrono::milliseconds>(last_hand_off + HAND_OFF_INTERVAL -
                                                                   std::chrono::steady_clock::now());
    return std::max(wait, std::chrono::milliseconds{0});
}

// Connects to the display. The error is the cause, for the fatal start-up message.
Result<void> initialize_toolkit();

class WebView : public PageHost {
public:
    // Creates the window (shown, centred, fixed size, focused) with a web view filling it that
    // serves `page_files` under the app origin and carries `bridge` into the app's pages.
    static Result<std::unique_ptr<WebView>> create(WindowSettings const& settings, std::span<PageFile const> page_files,
                                                   std::span<IconImage const> icon, Bridge& bridge);

    virtual void load(std::string const& uri) = 0;
    // Closes the window as its close button does.
    virtual void close() = 0;
};

// Runs the event loop until the window is closed.
void run_event_loop();

} // namespace shell

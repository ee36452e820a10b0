#pragma once

#include "common/result.h"
#include "shell/app_icon.h"
#include "shell/bridge.h"
#include "shell/page_files.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

// The window and its web view. Only web_view_gtk.cpp (and later web_view_webview2.cpp) knows the
// toolkit; the rest of the shell sees this interface and the bridge's PageHost.
namespace shell {

struct WindowSettings {
    std::string_view title;
    int width = 0; // client area, logical pixels
    int height = 0;
};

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

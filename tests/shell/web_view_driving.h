#pragma once

#include "common/result.h"
#include "common/runtime.h"
#include "shell/bridge.h"
#include "shell/page_files.h"
#include "shell/web_view.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>

// What the tests in the real web view share: the event loop run until a condition holds, the
// launcher window's web view, keys and the pointer handed to it as the window system would, and a
// gate that holds command tasks until the test lets them go on.
typedef struct _WebKitWebView WebKitWebView;

namespace shell_test {

// Runs the event loop until `done` holds or the deadline passes; no sleeping. Conditions outside
// the event loop (a file another process writes) are looked at again at least every 50 ms.
bool run_until(std::function<bool()> const& done, unsigned seconds = 30);

// The web view inside the launcher's window, or nullptr.
WebKitWebView* the_web_view();

// Hands the web view a key press with the keyboard as the device; answers whether it was handled.
// `modifiers` are GdkModifierType bits.
bool press_key(WebKitWebView* view, unsigned keyval, unsigned modifiers);

// Hands the web view a pointer motion to (x, y), in its own coordinates, with the pointer as the
// device, as the window system does when the mouse moves there.
void move_pointer(WebKitWebView* view, double x, double y);

// The launcher-sized window with its web view over `page_files` and a bridge that answers
// `commands` on a runtime of its own, the entry document loaded. Closing it stops the runtime
// first, since tasks hand their replies to the bridge.
class PageWindow {
public:
    static Result<std::unique_ptr<PageWindow>> open(std::span<shell::Command const> commands,
                                                    std::span<shell::PageFile const> page_files);
    ~PageWindow();
    PageWindow(PageWindow const&) = delete;
    PageWindow& operator=(PageWindow const&) = delete;

    shell::WebView& view() { return *m_view; }

private:
    PageWindow() = default;

    common::Runtime m_runtime{2, 2};
    std::unique_ptr<shell::Bridge> m_bridge;
    std::unique_ptr<shell::WebView> m_view;
};

// Command tasks pass it on the runtime's pool for blocking work, without holding a worker, once the
// test has opened it. Each test closes it first.
class Gate {
public:
    void close();
    // Opening an open gate changes nothing.
    void open();
    common::Task<void> pass(common::Runtime& runtime) const;

private:
    mutable std::mutex m_mutex;
    std::promise<void> m_opener;
    std::shared_future<void> m_opened;
    bool m_open = true;
};

} // namespace shell_test

#pragma once

#include "common/result.h"
#include "shell/app_icon.h"
#include "shell/main_thread.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The seam between the web view's rules (web_view.cpp, written once) and the engine that shows
// the page (one backend file per engine). A backend offers the primitives below and reports what
// its engine tells it through WebEngineEvents; it decides nothing the other engine would decide
// differently.
namespace shell {

struct WindowSettings {
    std::string_view title;
    int width = 0; // client area, logical pixels
    int height = 0;
};

// What the web view offers beyond the page itself. The page is the whole application: the
// engine's own menu (Back, Reload, Inspect), its status bubble and its browser keys would let the
// player replace it mid-way, losing the page's state while a command runs on (a reload during a
// download once started a second download into the same archive).
struct WebViewPolicy {
    bool developer_tools = false;
    bool context_menu = false;
    bool status_bar = false;
};

// Developer tools only in Debug builds, nothing else on any build.
WebViewPolicy web_view_policy();

// The browser keys an engine knows, as each backend reads them from its own key codes.
enum class BrowserKey {
    Reload,  // F5, Ctrl+R, Ctrl+F5, the keyboard's Refresh key
    Back,    // Alt+Left, the keyboard's Back key
    Forward, // Alt+Right, the keyboard's Forward key
    Find,    // Ctrl+F, F3
    Print,   // Ctrl+P
    Zoom,    // Ctrl with +, - or 0
    Other,   // anything else, which the page gets
};

// Whether the engine's handling of `key` is to be blocked.
enum class KeyVerdict { PassOn, Block };
KeyVerdict key_rule(BrowserKey key);

enum class NavigationKind {
    TopLevel,  // the view's own document would be replaced
    NewWindow, // the page asks for a window of its own (window.open, target="_blank")
};
enum class NavigationVerdict { Allow, Cancel };

// A request of the app's origin, answered.
struct ResourceAnswer {
    int status = 200;
    std::string_view reason;       // "OK", "Not Found", "Internal Server Error"
    std::string_view content_type; // empty for an error
    std::string body;
};

// What an engine reports, always on the main thread.
class WebEngineEvents {
public:
    virtual ~WebEngineEvents() = default;
    // A message the page posted, with the address of the document that sent it as the engine
    // reports it.
    virtual void page_message(std::string_view source, std::string_view message) = 0;
    // A new top-level document was committed at `uri`.
    virtual void page_committed(std::string uri) = 0;
    virtual NavigationVerdict navigation_starting(std::string_view uri, NavigationKind kind) = 0;
    // A request for a resource of the app's origin (`uri` as the engine gives it).
    virtual ResourceAnswer resource_requested(std::string_view uri) = 0;
    // The process that runs the page ended or stopped answering; the page is gone or frozen.
    virtual void page_process_failed(std::string_view cause) = 0;
    // The engine itself is gone; nothing can be shown any more.
    virtual void engine_failed(std::string cause) = 0;
    virtual KeyVerdict key_pressed(BrowserKey key) = 0;
};

// What start-up gives the engine besides its events.
struct EngineSettings {
    WindowSettings window;
    std::span<IconImage const> icon;
    WebViewPolicy policy;
    // The launcher's per-user data folder, for an engine that keeps a profile on disk.
    std::function<Result<std::filesystem::path>()> data_folder;
};

// The engine's primitives. All but `post` and `post_after` belong to the main thread.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    // Any thread: runs `task` on the main thread from the event loop, after input and redrawing.
    virtual void post(MainTask task) = 0;
    // Any thread: the same, once `delay` has passed.
    virtual void post_after(std::chrono::milliseconds delay, MainTask task) = 0;
    virtual void evaluate(std::string const& script) = 0;
    virtual void navigate(std::string const& uri) = 0;
    // Runs `script` at the start of every document, in every frame, before the document's own
    // scripts. Registered in full before this returns.
    virtual Result<void> add_document_script(std::string const& script) = 0;
    // From now on the engine asks WebEngineEvents::resource_requested for every request of the
    // app's origin and answers it with what comes back.
    virtual Result<void> serve_app_origin() = 0;
    // A script function expression answering the object whose `postMessage(text)` reaches
    // WebEngineEvents::page_message, or a false value while it is not there.
    virtual std::string message_transport() const = 0;
    // Opens an address with the desktop's default handler.
    virtual Result<void> open_outside(std::string const& uri) = 0;
    // Closes the window as its close button does.
    virtual void close() = 0;
};

// The backend's engine in a new window (shown, centred, fixed size, focused), with `policy` in
// force; the error is the cause, for the fatal start-up message.
Result<std::unique_ptr<WebEngine>> create_web_engine(EngineSettings const& settings, WebEngineEvents& events);

// Connects to the display. The error is the cause, for the fatal start-up message.
Result<void> initialize_toolkit();

// Runs the event loop until the window is closed.
void run_event_loop();

} // namespace shell

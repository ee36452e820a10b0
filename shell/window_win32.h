#pragma once

#include "common/result.h"
#include "shell/app_icon.h"
#include "shell/main_thread.h"
#include "shell/web_engine.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct HWND__;

// The launcher's Win32 window without its web view: what the WebView2 backend builds on, and what
// runs and is tested on systems without the WebView2 runtime (Wine). This header stays free of
// <windows.h>, which only the .cpp files that call the system include.
namespace shell::win32 {

using WindowHandle = HWND__*;

// "<what>: <system message> (os error N)" for a failed HRESULT or Win32 error code.
std::string hresult_text(std::string_view what, long hresult);

// What the window tells its owner. All calls come on the main thread, from the message loop.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    // The client area is now `width` x `height` physical pixels.
    virtual void resized(int width, int height) = 0;
    // The window is moving or was moved on the screen.
    virtual void moved() = 0;
    // The window became the active one again (Alt+Tab, a click on its frame or title bar).
    virtual void activated() = 0;
};

// Registers the window class once, makes the process per-monitor DPI aware and initialises COM
// for the main thread (the web view is a single-threaded apartment object).
Result<void> initialize_windowing();

// Creates the main window: title and client size (logical pixels) from `settings`, scaled for the
// DPI of the monitor it opens on, centred on that monitor's work area, without a sizing frame but
// with the minimise, maximise and close buttons; the 16 x 16 image of `icon` as its small icon. The
// window is shown and focused. It destroys itself when closed, which ends the message loop.
Result<WindowHandle> create_main_window(WindowSettings const& settings, std::span<IconImage const> icon,
                                        WindowEvents& events);

// Any thread: runs `task` on the window's thread from its message loop, once `delay` has passed
// (with the system timer's granularity, about 10-16 ms). Tasks without a delay run in the order
// they were posted. A task still waiting when the window goes is destroyed unrun.
void post_task(WindowHandle window, MainTask task, std::chrono::milliseconds delay = std::chrono::milliseconds{0});

// The client area in physical pixels.
struct ClientSize {
    int width = 0;
    int height = 0;
};
ClientSize client_size(WindowHandle window);

// Runs the message loop until the main window is destroyed.
void run_message_loop();
// Handles the messages that are already queued, without waiting; false once the loop should end.
bool pump_pending_messages();
// Handles messages, waiting for more while needed, until a handler set `done`; false once the loop
// should end.
bool pump_messages_until(bool const& done);

// The installed WebView2 runtime's version, through the loader next to the executable. Fails when
// the loader or the runtime is missing.
Result<std::string> webview2_runtime_version();

// The DPI of the window's monitor, or the system's on Windows 10 before 1607, which cannot tell.
unsigned dpi_for_window(WindowHandle window);

// An export of the loader, or null.
void* webview2_loader_entry(char const* name);

// The task dialog shown when the WebView2 runtime is missing; returns when the user dismissed it.
void show_runtime_missing_dialog();

// The texts of that dialog.
inline constexpr std::wstring_view RUNTIME_MISSING_TITLE = L"Error";
inline constexpr std::string_view WEBVIEW2_DOWNLOAD_URL = "https://developer.microsoft.com/microsoft-edge/webview2/";

} // namespace shell::win32

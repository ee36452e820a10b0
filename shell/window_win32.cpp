#include "shell/window_win32.h"

#include "platform/platform.h"
#include "platform/utf16.h"
#include "shell/bridge.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace shell::win32 {

using platform::to_utf16;
using platform::to_utf8;

namespace {

constexpr wchar_t const* WINDOW_CLASS = L"TidewellLauncherWindow";
constexpr UINT WAKE_UP_MESSAGE = WM_APP + 1;
// The application icon group in the executable's resources (main.rc).
constexpr WORD APPLICATION_ICON_ID = 1;
constexpr wchar_t const* LOADER_DLL = L"WebView2Loader.dll";

DWORD const WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
DWORD const WINDOW_EX_STYLE = 0;

// Wake-ups are handed on at most once a frame (HAND_OFF_INTERVAL); one that comes sooner waits on
// this timer for the rest of its frame (a little longer: the system's timers tick at about
// 10-16 ms), and those that come while it runs ride along.
constexpr UINT_PTR HAND_OFF_TIMER = 1;

using Clock = std::chrono::steady_clock;

// What the window keeps for its owner; it lives as long as the window.
struct WindowState {
    WindowEvents* events;
    // When the owner was last woken; at first, never.
    Clock::time_point last_woken{};
    bool timer_pending = false;
};

WindowState* state_of(HWND window) {
    return reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

WindowEvents* events_of(HWND window) {
    auto* state = state_of(window);
    return state ? state->events : nullptr;
}

void hand_off(WindowState& state) {
    state.last_woken = Clock::now();
    if (state.events)
        state.events->woken();
}

void on_wake_up(HWND window) {
    auto* state = state_of(window);
    // A pending timer hands on this wake-up's work with the rest of its frame.
    if (!state || state->timer_pending)
        return;
    auto const wait = hand_off_wait(state->last_woken);
    if (wait.count() == 0) {
        hand_off(*state);
        return;
    }
    if (SetTimer(window, HAND_OFF_TIMER, static_cast<UINT>(wait.count()), nullptr) != 0)
        state->timer_pending = true;
    else
        hand_off(*state); // without a timer the work must not wait for a wake-up that may not come
}

void on_hand_off_timer(HWND window) {
    KillTimer(window, HAND_OFF_TIMER);
    if (auto* state = state_of(window)) {
        state->timer_pending = false;
        hand_off(*state);
    }
}

// The window's outer size for a client area of `width` x `height` logical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
    RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_NCCREATE: {
        // Made here and deleted at WM_NCDESTROY, so it lives exactly as long as the window.
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        auto* state = new WindowState{static_cast<WindowEvents*>(create->lpCreateParams)};
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        break;
    }
    case WM_SIZE:
        if (auto* events = events_of(window))
            events->resized(LOWORD(lparam), HIWORD(lparam));
        return 0;
    case WM_DPICHANGED: {
        // The suggested rectangle keeps the client area's logical size on the new monitor.
        auto const* suggested = reinterpret_cast<RECT const*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WAKE_UP_MESSAGE:
        on_wake_up(window);
        return 0;
    case WM_TIMER:
        if (wparam != HAND_OFF_TIMER)
            break;
        on_hand_off_timer(window);
        return 0;
    case WM_DESTROY:
        if (auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)))
            DestroyIcon(icon);
        KillTimer(window, HAND_OFF_TIMER);
        // The owner hears nothing more from a window that is going.
        if (auto* state = state_of(window))
            state->events = nullptr;
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        delete state_of(window);
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HICON small_icon(std::span<IconImage const> icon) {
    for (auto const& image : icon) {
        if (image.size != 16)
            continue;
        // The system reads PNG images as icon resources; it wants a writable buffer.
        std::vector<BYTE> bytes(image.png.begin(), image.png.end());
        return CreateIconFromResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), TRUE, 0x00030000, 16, 16,
                                        LR_DEFAULTCOLOR);
    }
    return nullptr;
}

HMODULE webview2_loader() {
    // Only the loader that ships beside the executable: a search of the usual DLL folders could
    // pick up a planted one from the current directory.
    static HMODULE const loader = [] {
        std::wstring path(MAX_PATH, L'\0');
        DWORD length = 0;
        while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size())
            path.resize(path.size() * 2);
        path.resize(length);
        path = std::filesystem::path(path).replace_filename(LOADER_DLL).wstring();
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }();
    return loader;
}

} // namespace

void* webview2_loader_entry(char const* name) {
    HMODULE const loader = webview2_loader();
    // FARPROC is a function pointer of no particular type; the caller casts to the real one.
    return loader ? reinterpret_cast<void*>(GetProcAddress(loader, name)) : nullptr;
}

std::string hresult_text(std::string_view what, long hresult) {
    // A Win32 error wrapped as an HRESULT reads as the error itself: "... (os error 2)".
    int const code = HRESULT_FACILITY(hresult) == FACILITY_WIN32 ? HRESULT_CODE(hresult) : static_cast<int>(hresult);
    return std::string{what} + ": " + platform::os_error_text(code);
}

Result<void> initialize_windowing() {
    // Per monitor, so that the system never stretches the window's bitmap: the window sizes
    // itself for each monitor's DPI. The older per-monitor mode is for systems before Windows 10
    // 1703, which refuse the second version.
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);

    if (HRESULT const com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com))
        return Error{hresult_text("COM could not be initialised", com)};

    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_LINK_CLASS};
    InitCommonControlsEx(&controls);

    HINSTANCE const instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(APPLICATION_ICON_ID));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return Error{"the window class could not be registered: " + platform::last_os_error_text()};
    return {};
}

Result<WindowHandle> create_main_window(WindowSettings const& settings, std::span<IconImage const> icon,
                                        WindowEvents& events) {
    std::wstring const title = to_utf16(settings.title);
    // Created hidden, so that its size and place can follow the DPI of the monitor it is on.
    HWND const window =
        CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, title.c_str(), WINDOW_STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), &events);
    if (!window)
        return Error{"the window could not be created: " + platform::last_os_error_text()};

    UINT const dpi = GetDpiForWindow(window);
    SIZE const size = outer_size(settings.width, settings.height, dpi ? dpi : USER_DEFAULT_SCREEN_DPI);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    RECT const& work = monitor.rcWork;
    int const left = work.left + (work.right - work.left - size.cx) / 2;
    int const top = work.top + (work.bottom - work.top - size.cy) / 2;
    SetWindowPos(window, nullptr, left, top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);

    if (HICON const small = small_icon(icon))
        SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);
    SetFocus(window);
    return window;
}

void post_wake_up(WindowHandle window) {
    PostMessageW(window, WAKE_UP_MESSAGE, 0, 0);
}

ClientSize client_size(WindowHandle window) {
    RECT rect{};
    GetClientRect(window, &rect);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

void run_message_loop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool pump_pending_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Left for the message loop, which ends on it.
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

bool pump_messages_until(bool const& done) {
    while (!done) {
        if (!pump_pending_messages())
            return false;
        // The answer may have come among the messages just handled; waiting after it would wait
        // for a message that may never come.
        if (done)
            break;
        WaitMessage();
    }
    return true;
}

Result<std::string> webview2_runtime_version() {
    HMODULE const loader = webview2_loader();
    if (!loader)
        return Error{"the WebView2 loader could not be loaded: " + platform::last_os_error_text()};
    using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    auto const get_version =
        reinterpret_cast<GetVersion>(webview2_loader_entry("GetAvailableCoreWebView2BrowserVersionString"));
    if (!get_version)
        return Error{"the WebView2 loader lacks GetAvailableCoreWebView2BrowserVersionString"};
    LPWSTR version = nullptr;
    HRESULT const found = get_version(nullptr, &version);
    std::string text = version ? to_utf8(version) : std::string{};
    CoTaskMemFree(version);
    if (FAILED(found))
        return Error{hresult_text("the WebView2 runtime could not be found", found)};
    // The loader answers success without a version when no runtime is installed.
    if (text.empty())
        return Error{hresult_text("the WebView2 runtime could not be found",
                                  static_cast<long>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)))};
    return text;
}

void show_runtime_missing_dialog() {
    std::wstring const url = to_utf16(WEBVIEW2_DOWNLOAD_URL);
    std::wstring const content = L"Could not find the WebView2 Runtime.\n\n"
                                 L"Make sure it is installed or download it from <A href=\"" +
                                 url + L"\">" + url +
                                 L"</A>\n\n"
                                 L"You may have it installed on another user account, but it is not available for "
                                 L"this one.";
    std::wstring const title{RUNTIME_MISSING_TITLE};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.dwFlags = TDF_ENABLE_HYPERLINKS;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = [](HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) -> HRESULT {
        if (notification == TDN_HYPERLINK_CLICKED) {
            std::string const link = to_utf8(reinterpret_cast<wchar_t const*>(lparam));
            if (is_openable_url(link))
                (void)platform::open_url(link);
        }
        return S_OK;
    };
    TaskDialogIndirect(&config, nullptr, nullptr, nullptr);
}

} // namespace shell::win32

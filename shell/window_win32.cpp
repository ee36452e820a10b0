#include "shell/window_win32.h"

#include "platform/platform.h"
#include "platform/utf16.h"
#include "shell/bridge.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace shell::win32 {

using platform::to_utf16;
using platform::to_utf8;

namespace {

constexpr wchar_t const* WINDOW_CLASS = L"TidewellLauncherWindow";
// A task posted to the window: wParam holds its delay in milliseconds, lParam the MainTask the
// message owns.
constexpr UINT TASK_MESSAGE = WM_APP + 1;
// The application icon group in the executable's resources (main.rc).
constexpr WORD APPLICATION_ICON_ID = 1;
constexpr wchar_t const* LOADER_DLL = L"WebView2Loader.dll";

DWORD const WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
DWORD const WINDOW_EX_STYLE = 0;

// What the window keeps for its owner; it lives as long as the window.
struct WindowState {
    WindowEvents* events;
    // Delayed tasks by the id of the timer each waits on.
    std::map<UINT_PTR, MainTask> waiting;
    UINT_PTR next_timer = 1;
};

WindowState* state_of(HWND window) {
    return reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

WindowEvents* events_of(HWND window) {
    auto* state = state_of(window);
    return state ? state->events : nullptr;
}

void on_task(HWND window, WPARAM delay, LPARAM data) {
    std::unique_ptr<MainTask> task(reinterpret_cast<MainTask*>(data));
    auto* state = state_of(window);
    if (!state)
        return;
    if (delay > 0) {
        UINT_PTR const id = state->next_timer++;
        if (SetTimer(window, id, static_cast<UINT>(delay), nullptr) != 0) {
            state->waiting.emplace(id, std::move(*task));
            return;
        }
        // Without a timer the task runs now rather than never.
    }
    (*task)();
}

void on_timer(HWND window, UINT_PTR id) {
    auto* state = state_of(window);
    if (!state)
        return;
    auto const found = state->waiting.find(id);
    if (found == state->waiting.end())
        return;
    KillTimer(window, id);
    MainTask task = std::move(found->second);
    state->waiting.erase(found);
    task();
}

// Tasks that will never run are destroyed here, on the window's thread, rather than leaked.
void drop_tasks(HWND window, WindowState& state) {
    for (auto const& waiting : state.waiting)
        KillTimer(window, waiting.first);
    state.waiting.clear();
    MSG message;
    while (PeekMessageW(&message, window, TASK_MESSAGE, TASK_MESSAGE, PM_REMOVE))
        delete reinterpret_cast<MainTask*>(message.lParam);
}

// The DPI functions of Windows 10 1607 and 1703, looked up when they are needed: imported, they
// would keep the executable from loading at all on the first Windows 10 release.
template <class Function> Function user32_function(char const* name) {
    HMODULE const user32 = GetModuleHandleW(L"user32.dll");
    // FARPROC is a function pointer of no particular type; the caller names the real one.
    return user32 ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

template <class Function> Function shcore_function(char const* name) {
    static HMODULE const shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(shcore, name))) : nullptr;
}

// The window's outer size for a client area of `width` x `height` logical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
    RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static auto const adjust_for_dpi = user32_function<AdjustForDpi>("AdjustWindowRectExForDpi");
    // Before Windows 10 1607 the frame is measured at the system's DPI, a few pixels off on a
    // monitor of another scale.
    if (adjust_for_dpi)
        adjust_for_dpi(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
    else
        AdjustWindowRectEx(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_NCCREATE: {
        // Made here and deleted at WM_NCDESTROY, so it lives exactly as long as the window.
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        auto* state = new WindowState{static_cast<WindowEvents*>(create->lpCreateParams), {}, 1};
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
    case TASK_MESSAGE:
        on_task(window, wparam, lparam);
        return 0;
    case WM_TIMER:
        on_timer(window, static_cast<UINT_PTR>(wparam));
        return 0;
    case WM_ACTIVATE: {
        // The system puts the focus on the window itself; the owner passes it on.
        LRESULT const result = DefWindowProcW(window, message, wparam, lparam);
        if (LOWORD(wparam) != WA_INACTIVE)
            if (auto* events = events_of(window))
                events->activated();
        return result;
    }
    case WM_MOVE:
    case WM_MOVING:
        if (auto* events = events_of(window))
            events->moved();
        break;
    case WM_DESTROY:
        if (auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)))
            DestroyIcon(icon);
        // The owner hears nothing more from a window that is going.
        if (auto* state = state_of(window)) {
            state->events = nullptr;
            drop_tasks(window, *state);
        }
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
    // itself for each monitor's DPI. The second version is Windows 10 1703's; 1607 and earlier
    // refuse it or lack the call, and get the first per-monitor mode of Windows 8.1.
    using SetAwarenessContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    using SetAwareness = HRESULT(WINAPI*)(int);
    constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2; // shellscalingapi.h
    auto const set_context = user32_function<SetAwarenessContext>("SetProcessDpiAwarenessContext");
    if (!set_context || !set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
        if (auto const set_awareness = shcore_function<SetAwareness>("SetProcessDpiAwareness"))
            set_awareness(PROCESS_PER_MONITOR_DPI_AWARE);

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

    SIZE const size = outer_size(settings.width, settings.height, dpi_for_window(window));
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

void post_task(WindowHandle window, MainTask task, std::chrono::milliseconds delay) {
    auto owned = std::make_unique<MainTask>(std::move(task));
    auto const wait = static_cast<WPARAM>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    if (PostMessageW(window, TASK_MESSAGE, wait, reinterpret_cast<LPARAM>(owned.get())))
        owned.release(); // the message owns it now
}

unsigned dpi_for_window(WindowHandle window) {
    using GetDpiForWindow = UINT(WINAPI*)(HWND);
    static auto const get_dpi_for_window = user32_function<GetDpiForWindow>("GetDpiForWindow");
    if (get_dpi_for_window)
        if (UINT const dpi = get_dpi_for_window(window))
            return dpi;
    // Windows 10 before 1607: the monitor's effective DPI, as Windows 8.1 reports it.
    using GetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    constexpr int MDT_EFFECTIVE_DPI = 0; // shellscalingapi.h
    static auto const get_dpi_for_monitor = shcore_function<GetDpiForMonitor>("GetDpiForMonitor");
    UINT x = 0;
    UINT y = 0;
    if (get_dpi_for_monitor &&
        SUCCEEDED(
            get_dpi_for_monitor(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), MDT_EFFECTIVE_DPI, &x, &y)) &&
        x != 0)
        return x;
    return USER_DEFAULT_SCREEN_DPI;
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

// Winsock 2 before <windows.h>, which would bring the first version's header.
#include <winsock2.h>

#include "channel.h"
#include "com.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace standin {

namespace {

// Gives its callers one UI thread to run work on, and writes recorded calls as JSON lines to a log
// file and a driver socket. start_channel comes first, on the thread that is to be the UI thread,
// which must then pump messages. post_to_ui sends a heap-allocated function through the window's
// queue and window_procedure runs it. Driver commands take the same route: a reader thread splits
// them into lines, and run_command answers on the UI thread. Records and replies share one mutex,
// so their lines do not mix.
constexpr UINT RUN_TASK_MESSAGE = WM_APP + 1;
constexpr wchar_t const* WINDOW_CLASS = L"TidewellWebView2StandIn";

// A null log or an INVALID_SOCKET driver means that output is off, and write_line skips it.
struct Channel {
    DWORD ui_thread = 0;
    HWND window = nullptr;
    std::FILE* log = nullptr;
    SOCKET driver = INVALID_SOCKET;
    std::mutex out_mutex; // the log file, the driver socket and the sequence number
    unsigned long long sequence = 0;
    std::map<std::string, CommandHandler> commands; // UI thread only
};

// Built on first use, so handlers can be registered before start_channel has run.
Channel& channel() {
    static Channel instance;
    return instance;
}

// The caller must hold out_mutex. Invalid UTF-8 in a message is replaced rather than thrown as an
// exception.
void write_line(json const& message) {
    Channel& c = channel();
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    if (c.log) {
        std::fwrite(line.data(), 1, line.size(), c.log);
        std::fflush(c.log);
    }
    for (std::size_t sent = 0; c.driver != INVALID_SOCKET && sent < line.size();) {
        // send may take only part of the line, so the loop goes on from what was sent. On an error
        // the rest is dropped for the driver; the log already has the whole line.
        int const n = send(c.driver, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
}

void run_command(std::string const& line) {
    // With exceptions off, bad JSON gives a value that is not an object, so the line "hi" is
    // answered with an error and a null "reply".
    json command = json::parse(line, nullptr, false);
    json reply = json::object();
    if (!command.is_object() || !command.contains("op") || !command["op"].is_string())
        reply = {{"error", "not a command: " + line}};
    else if (auto handler = channel().commands.find(command["op"]); handler == channel().commands.end())
        reply = {{"error", "no such command: " + command["op"].get<std::string>()}};
    else
        reply = handler->second(command);
    reply["reply"] = command.is_object() && command.contains("id") ? command["id"] : json(nullptr);
    // Locked only after the handler has returned: a handler that calls record takes this same
    // mutex, which is not recursive.
    std::lock_guard lock(channel().out_mutex);
    write_line(reply);
}

void read_commands(SOCKET driver) {
    std::string pending;
    char buffer[4096];
    int received = 0;
    while ((received = recv(driver, buffer, sizeof buffer, 0)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(received));
        // Received chunks need not match lines: "a\nb" posts "a" and keeps "b" until its line
        // break arrives.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            post_to_ui([line = pending.substr(0, end)] { run_command(line); });
    }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != RUN_TASK_MESSAGE)
        return DefWindowProcW(window, message, wparam, lparam);
    // Takes over the function post_to_ui allocated, and frees it on return.
    std::unique_ptr<std::function<void()>> const task(reinterpret_cast<std::function<void()>*>(lparam));
    // Recorded before the task runs, so the task's own records follow it.
    record("runtime", "posted_task");
    (*task)();
    return 0;
}

void connect_driver(Channel& c) {
    char const* port = std::getenv("TIDEWELL_STANDIN_DRIVER");
    if (!port)
        return;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return;
    SOCKET const driver = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(driver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(driver);
        return;
    }
    // Set before the reader starts, so a reply to the first command has a socket to go to.
    c.driver = driver;
    std::thread(read_commands, driver).detach();
}

} // namespace

void start_channel() {
    Channel& c = channel();
    // Later calls change nothing; the first caller's thread stays the UI thread.
    if (c.window)
        return;
    c.ui_thread = GetCurrentThreadId();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&window_class);
    // A message-only window receives posted messages but is never shown or listed among top-level
    // windows.
    c.window =
        CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
    if (char const* log = std::getenv("TIDEWELL_STANDIN_LOG"))
        c.log = _wfopen(to_utf16(log).c_str(), L"ab");
    // Comes after the window is created, because the reader may post a command at once.
    connect_driver(c);
}

// The number is taken under the same lock as the write, so numbers rise in the order of the lines.
// The three keys set here overwrite any of the same name in details.
void record(std::string_view interface_name, std::string_view method, json details) {
    Channel& c = channel();
    std::lock_guard lock(c.out_mutex);
    details["record"] = ++c.sequence;
    details["call"] = std::string{interface_name} + "." + std::string{method};
    details["ui_thread"] = GetCurrentThreadId() == c.ui_thread;
    write_line(details);
}

// Never runs the task inline, even on the UI thread. Ownership passes to the message; if posting
// fails, the task is recorded as lost and freed here.
void post_to_ui(std::function<void()> task) {
    auto* posted = new std::function<void()>(std::move(task));
    if (!PostMessageW(channel().window, RUN_TASK_MESSAGE, 0, reinterpret_cast<LPARAM>(posted))) {
        record("runtime", "lost_task", {{"error", GetLastError()}});
        delete posted;
    }
}

// When the variable equals the stage, the completion is dropped and only the "held" record
// remains; otherwise it is posted.
void complete_unless_held(std::string_view stage, std::function<void()> completion) {
    char const* hold = std::getenv("TIDEWELL_STANDIN_HOLD");
    if (hold && stage == hold)
        record("runtime", "held", {{"stage", std::string{stage}}});
    else
        post_to_ui(std::move(completion));
}

// Registering an op again replaces its handler. The map has no lock, hence the UI thread only.
void on_command(std::string const& op, CommandHandler handler) {
    channel().commands[op] = std::move(handler);
}

HRESULT not_implemented(char const* interface_name, char const* method) {
    record(interface_name, method, {{"not_implemented", true}});
    return E_NOTIMPL;
}

std::string to_utf8(wchar_t const* text) {
    return text != nullptr ? platform::to_utf8(text) : std::string{};
}

// The caller owns the copy and frees it with CoTaskMemFree. "app" takes (3 + 1) * 2 = 8 bytes.
HRESULT copy_string(std::wstring_view text, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out)
        return E_OUTOFMEMORY;
    // copy writes no terminator, so the zero is added separately.
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

} // namespace standin

#include "shell/web_engine.h"

#include "common/identity.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "shell/app.h"
#include "shell/page_files.h"
#include "shell/webview2_com.h"
#include "shell/webview2_options.h"
#include "shell/window_win32.h"

#include <windows.h>

#include <WebView2.h>
#include <shlwapi.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// The WebView2 engine. Everything here needs the WebView2 runtime; the window, the runtime check
// and its dialog live in window_win32.cpp, which runs without it.
namespace shell {

namespace {

using platform::to_utf16;
using platform::to_utf8;
using webview2::ComObject;
using webview2::ComPtr;
using webview2::Handler;
using win32::hresult_text;

// A string the callee allocated with CoTaskMemAlloc.
class CoString {
public:
    CoString() = default;
    CoString(CoString const&) = delete;
    CoString& operator=(CoString const&) = delete;
    ~CoString() { CoTaskMemFree(m_text); }
    LPWSTR* put() { return &m_text; }
    std::string utf8() const { return m_text ? to_utf8(m_text) : std::string{}; }

private:
    LPWSTR m_text = nullptr;
};

using EnvironmentCreated =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCreated =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using MessageReceived =
    Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
            ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ResourceRequested =
    Handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting =
    Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
            ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
            ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ContentLoading = Handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler,
                               ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using AcceleratorKeyPressed =
    Handler<ICoreWebView2AcceleratorKeyPressedEventHandler, IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs*>;

// Which browser key, if any, a key press is, as Edge reads its accelerator keys.
BrowserKey browser_key(UINT key, bool control, bool alt) {
    switch (key) {
    case VK_F5:
    case VK_BROWSER_REFRESH:
        return BrowserKey::Reload;
    case VK_BROWSER_BACK:
        return BrowserKey::Back;
    case VK_BROWSER_FORWARD:
        return BrowserKey::Forward;
    case VK_F3:
    case VK_BROWSER_SEARCH:
        return BrowserKey::Find;
    case 'R':
        return control ? BrowserKey::Reload : BrowserKey::Other;
    case 'F':
        return control ? BrowserKey::Find : BrowserKey::Other;
    case 'P':
        return control ? BrowserKey::Print : BrowserKey::Other;
    case VK_OEM_PLUS:
    case VK_OEM_MINUS:
    case VK_ADD:
    case VK_SUBTRACT:
    case '0':
    case VK_NUMPAD0:
        return control ? BrowserKey::Zoom : BrowserKey::Other;
    case VK_LEFT:
        return alt && !control ? BrowserKey::Back : BrowserKey::Other;
    case VK_RIGHT:
        return alt && !control ? BrowserKey::Forward : BrowserKey::Other;
    default:
        return BrowserKey::Other;
    }
}

// "5", or "0xC0000005" for the NTSTATUS codes a crashed process ends with.
std::string exit_code_text(int code) {
    auto const value = static_cast<unsigned>(code);
    if (value < 0x10000)
        return std::to_string(value);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

class EdgeEngine final : public WebEngine, private win32::WindowEvents {
public:
    EdgeEngine(WebViewPolicy policy, WebEngineEvents& events) : m_policy(policy), m_events(events) {}
    EdgeEngine(EdgeEngine const&) = delete;
    EdgeEngine& operator=(EdgeEngine const&) = delete;
    ~EdgeEngine() override {
        if (m_controller)
            m_controller->Close();
        // The window calls back into this object until it is gone.
        if (m_window && IsWindow(m_window))
            DestroyWindow(m_window);
    }

    Result<void> build(EngineSettings const& settings);

    void post(MainTask task) override { win32::post_task(m_window, std::move(task)); }
    void post_after(std::chrono::milliseconds delay, MainTask task) override {
        win32::post_task(m_window, std::move(task), delay);
    }
    void evaluate(std::string const& script) override {
        if (m_view)
            m_view->ExecuteScript(to_utf16(script).c_str(), nullptr);
    }
    void navigate(std::string const& uri) override {
        if (m_view)
            m_view->Navigate(to_utf16(uri).c_str());
    }
    Result<void> add_document_script(std::string const& script) override;
    Result<void> serve_app_origin() override;
    std::string message_transport() const override {
        return "function () { var c = window.chrome; return c && c.webview; }";
    }
    // ShellExecuteExW may wait for a dialog or for the program it starts; the web view's rules
    // call this from a posted task only, never inside one of the web view's event handlers.
    Result<void> open_outside(std::string const& uri) override { return platform::open_url(uri); }
    void close() override {
        if (m_window)
            DestroyWindow(m_window);
    }

private:
    void resized(int width, int height) override {
        if (m_controller)
            m_controller->put_Bounds(RECT{0, 0, width, height});
    }
    // The web view places its own pop-ups (an input's suggestion list, a select's options) where
    // it last heard the window was.
    void moved() override {
        if (m_controller)
            m_controller->NotifyParentWindowPositionChanged();
    }
    // The system gives the focus back to the window itself, not to the web view's child window,
    // so typing would reach nothing until the page was clicked.
    void activated() override {
        if (m_controller)
            m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    // Waits in the message loop until the web view answered `done`.
    Result<void> wait_for(bool const& done, HRESULT const& outcome, std::string_view what);
    Result<void> create_environment(std::filesystem::path const& profile);
    Result<void> create_environment_in_a_profile(EngineSettings const& settings);
    Result<void> apply_policy();
    Result<void> add_handlers();
    void serve(ICoreWebView2WebResourceRequestedEventArgs* request);
    void process_failed(ICoreWebView2ProcessFailedEventArgs* args);

    WebViewPolicy m_policy;
    WebEngineEvents& m_events;
    win32::WindowHandle m_window = nullptr;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
};

Result<void> EdgeEngine::wait_for(bool const& done, HRESULT const& outcome, std::string_view what) {
    // Closing the window ends the launcher at once with status 0, as it does at any other time;
    // the web view being made is abandoned with the rest.
    if (!win32::pump_messages_until(done))
        end_process(EXIT_WINDOW_CLOSED);
    if (FAILED(outcome))
        return Error{hresult_text(what, outcome)};
    return {};
}

Result<void> EdgeEngine::create_environment(std::filesystem::path const& profile) {
    if (auto created = platform::create_directories(profile); !created)
        return Error{std::move(created).error()};
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    auto const create =
        reinterpret_cast<CreateEnvironment>(win32::webview2_loader_entry("CreateCoreWebView2EnvironmentWithOptions"));
    if (!create)
        return Error{"the WebView2 loader lacks CreateCoreWebView2EnvironmentWithOptions"};

    bool done = false;
    HRESULT outcome = S_OK;
    auto const options = webview2::launcher_environment_options();
    ComPtr<EnvironmentCreated> created;
    created.reset(new EnvironmentCreated([&](HRESULT result, ICoreWebView2Environment* environment) {
        outcome = result;
        m_environment.share(environment);
        done = true;
        return S_OK;
    }));
    constexpr std::string_view what = "the web view's environment could not be created";
    HRESULT const started = create(nullptr, profile.wstring().c_str(), options.get(), created.get());
    if (FAILED(started))
        return Error{hresult_text(what, started)};
    return wait_for(done, outcome, what);
}

// The profile lives with the launcher's other files. Start-up does not depend on that folder:
// where it cannot be made (its name taken by a file, the local application data not writable)
// the profile goes to a folder of ours under the temporary folder, and the commands report the
// data folder's own failure when they need it.
Result<void> EdgeEngine::create_environment_in_a_profile(EngineSettings const& settings) {
    std::vector<std::filesystem::path> profiles;
    std::string failure;
    if (auto data = settings.data_folder ? settings.data_folder() : Result<std::filesystem::path>{Error{"none"}})
        profiles.push_back(*data / "WebView2");
    else
        failure = data.error();
    std::error_code error;
    auto const temporary = std::filesystem::temp_directory_path(error);
    if (!error)
        profiles.push_back(temporary / common::APPLICATION_ID / "WebView2");
    for (auto const& profile : profiles) {
        auto created = create_environment(profile);
        if (created)
            return {};
        failure = std::move(created).error();
        std::cerr << "tidewell launcher: the web view's profile could not be kept in " << to_utf8(profile.wstring())
                  << ": " << failure << '\n';
    }
    return Error{failure};
}

Result<void> EdgeEngine::build(EngineSettings const& settings) {
    // Without the runtime nothing below can work: the user is told how to get it, once.
    if (auto runtime = win32::webview2_runtime_version(); !runtime) {
        win32::show_runtime_missing_dialog();
        return Error{std::move(runtime).error()};
    }
    auto window = win32::create_main_window(settings.window, settings.icon, *this);
    if (!window)
        return Error{std::move(window).error()};
    m_window = *window;

    if (auto environment = create_environment_in_a_profile(settings); !environment)
        return environment;

    bool done = false;
    HRESULT outcome = S_OK;
    ComPtr<ControllerCreated> controller_created;
    controller_created.reset(new ControllerCreated([&](HRESULT result, ICoreWebView2Controller* controller) {
        outcome = result;
        m_controller.share(controller);
        done = true;
        return S_OK;
    }));
    constexpr std::string_view what = "the web view could not be created";
    HRESULT const started = m_environment->CreateCoreWebView2Controller(m_window, controller_created.get());
    if (FAILED(started))
        return Error{hresult_text(what, started)};
    if (auto ready = wait_for(done, outcome, what); !ready)
        return ready;
    if (HRESULT const got = m_controller->get_CoreWebView2(m_view.put()); FAILED(got))
        return Error{hresult_text(what, got)};

    auto const size = win32::client_size(m_window);
    resized(size.width, size.height);
    if (auto applied = apply_policy(); !applied)
        return applied;
    if (auto handled = add_handlers(); !handled)
        return handled;
    m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return {};
}

Result<void> EdgeEngine::apply_policy() {
    constexpr std::string_view what = "the web view's settings could not be applied";
    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT const got = m_view->get_Settings(settings.put()); FAILED(got))
        return Error{hresult_text(what, got)};
    HRESULT const results[] = {
        settings->put_AreDefaultContextMenusEnabled(m_policy.context_menu ? TRUE : FALSE),
        settings->put_IsStatusBarEnabled(m_policy.status_bar ? TRUE : FALSE),
        settings->put_AreDevToolsEnabled(m_policy.developer_tools ? TRUE : FALSE),
        // Zoom by Ctrl with the wheel or a key, and the error page WebKitGTK is not allowed
        // either: a failed load leaves the app's page as it was.
        settings->put_IsZoomControlEnabled(FALSE),
        settings->put_IsBuiltInErrorPageEnabled(FALSE),
        settings->put_AreHostObjectsAllowed(FALSE),
    };
    for (HRESULT const result : results)
        if (FAILED(result))
            return Error{hresult_text(what, result)};
    // The settings of later runtimes: a runtime that lacks one lacks its feature as well, and the
    // accelerator key handler below still keeps the browser keys from the engine.
    ComPtr<ICoreWebView2Settings3> keys;
    settings.query(IID_ICoreWebView2Settings3, keys);
    if (keys)
        keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    ComPtr<ICoreWebView2Settings5> pinch;
    settings.query(IID_ICoreWebView2Settings5, pinch);
    if (pinch)
        pinch->put_IsPinchZoomEnabled(FALSE);
    // A swipe on a touch screen or touchpad would go back in the history like the Back key.
    ComPtr<ICoreWebView2Settings6> swipe;
    settings.query(IID_ICoreWebView2Settings6, swipe);
    if (swipe)
        swipe->put_IsSwipeNavigationEnabled(FALSE);
    return {};
}

Result<void> EdgeEngine::add_document_script(std::string const& script) {
    bool done = false;
    HRESULT outcome = S_OK;
    ComPtr<ScriptAdded> added;
    added.reset(new ScriptAdded([&](HRESULT result, LPCWSTR) {
        outcome = result;
        done = true;
        return S_OK;
    }));
    constexpr std::string_view what = "the page's scripts could not be added";
    HRESULT const started = m_view->AddScriptToExecuteOnDocumentCreated(to_utf16(script).c_str(), added.get());
    if (FAILED(started))
        return Error{hresult_text(what, started)};
    return wait_for(done, outcome, what);
}

Result<void> EdgeEngine::serve_app_origin() {
    std::wstring const filter = to_utf16(std::string{APP_ORIGIN} + "/*");
    if (HRESULT const added =
            m_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(added))
        return Error{hresult_text("the page files could not be offered", added)};
    ComPtr<ResourceRequested> resource_requested;
    resource_requested.reset(
        new ResourceRequested([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve(args);
            return S_OK;
        }));
    EventRegistrationToken token{};
    if (HRESULT const added = m_view->add_WebResourceRequested(resource_requested.get(), &token); FAILED(added))
        return Error{hresult_text("the page files could not be offered", added)};
    return {};
}

Result<void> EdgeEngine::add_handlers() {
    ComPtr<MessageReceived> message_received;
    message_received.reset(new MessageReceived([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoString source;
        CoString message;
        args->get_Source(source.put());
        // Anything but a string cannot carry the key; the bridge drops it with the diagnostic.
        args->TryGetWebMessageAsString(message.put());
        m_events.page_message(source.utf8(), message.utf8());
        return S_OK;
    }));
    ComPtr<ContentLoading> content_loading;
    content_loading.reset(new ContentLoading([this](ICoreWebView2* view, ICoreWebView2ContentLoadingEventArgs*) {
        CoString uri;
        view->get_Source(uri.put());
        m_events.page_committed(uri.utf8());
        return S_OK;
    }));
    ComPtr<NavigationStarting> navigation_starting;
    navigation_starting.reset(
        new NavigationStarting([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.put());
            if (m_events.navigation_starting(uri.utf8(), NavigationKind::TopLevel) == NavigationVerdict::Cancel)
                args->put_Cancel(TRUE);
            return S_OK;
        }));
    ComPtr<NewWindowRequested> new_window_requested;
    new_window_requested.reset(
        new NewWindowRequested([this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.put());
            // Handled without a new web view given: no window opens.
            if (m_events.navigation_starting(uri.utf8(), NavigationKind::NewWindow) == NavigationVerdict::Cancel)
                args->put_Handled(TRUE);
            return S_OK;
        }));
    ComPtr<ProcessFailed> process_failed_handler;
    process_failed_handler.reset(new ProcessFailed([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        process_failed(args);
        return S_OK;
    }));
    // With the browser keys switched off in the settings the runtime no longer acts on them; this
    // covers runtimes that lack that setting.
    ComPtr<AcceleratorKeyPressed> key_pressed;
    key_pressed.reset(
        new AcceleratorKeyPressed([this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key)))
                return S_OK;
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
                return S_OK;
            bool const control = GetKeyState(VK_CONTROL) < 0;
            bool const alt = kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN || GetKeyState(VK_MENU) < 0;
            if (m_events.key_pressed(browser_key(key, control, alt)) == KeyVerdict::Block)
                args->put_Handled(TRUE);
            return S_OK;
        }));

    EventRegistrationToken token{};
    HRESULT const results[] = {
        m_view->add_WebMessageReceived(message_received.get(), &token),
        m_view->add_ContentLoading(content_loading.get(), &token),
        m_view->add_NavigationStarting(navigation_starting.get(), &token),
        m_view->add_NewWindowRequested(new_window_requested.get(), &token),
        m_view->add_ProcessFailed(process_failed_handler.get(), &token),
        m_controller->add_AcceleratorKeyPressed(key_pressed.get(), &token),
    };
    for (HRESULT const result : results)
        if (FAILED(result))
            return Error{hresult_text("the web view's events could not be handled", result)};
    return {};
}

void EdgeEngine::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind)))
        return;
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: {
        // The web view is gone for good and the window would stay blank.
        std::string cause = "the WebView2 browser process ended";
        ComPtr<ICoreWebView2ProcessFailedEventArgs2> details;
        args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2, reinterpret_cast<void**>(details.put()));
        int code = 0;
        if (details && SUCCEEDED(details->get_ExitCode(&code)))
            cause += " with exit code " + exit_code_text(code);
        m_events.engine_failed(std::move(cause));
        return;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        m_events.page_process_failed("the page's render process ended");
        return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        m_events.page_process_failed("the page's render process stopped responding");
        return;
    default:
        // A frame's own renderer, the GPU process and the helpers: the runtime starts them again
        // itself and the page goes on.
        return;
    }
}

void EdgeEngine::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())))
        return;
    CoString uri;
    request->get_Uri(uri.put());
    auto const answer = m_events.resource_requested(uri.utf8());
    ComPtr<IStream> body;
    std::wstring headers;
    if (answer.status == 200) {
        body.reset(SHCreateMemStream(reinterpret_cast<BYTE const*>(answer.body.data()),
                                     static_cast<UINT>(answer.body.size())));
        headers = L"Content-Type: " + to_utf16(answer.content_type);
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(m_environment->CreateWebResourceResponse(body.get(), answer.status, to_utf16(answer.reason).c_str(),
                                                           headers.c_str(), response.put())))
        args->put_Response(response.get());
}

} // namespace

Result<void> initialize_toolkit() {
    return win32::initialize_windowing();
}

Result<std::unique_ptr<WebEngine>> create_web_engine(EngineSettings const& settings, WebEngineEvents& events) {
    auto engine = std::make_unique<EdgeEngine>(settings.policy, events);
    if (auto built = engine->build(settings); !built)
        return Error{std::move(built).error()};
    return std::unique_ptr<WebEngine>(std::move(engine));
}

void run_event_loop() {
    win32::run_message_loop();
}

} // namespace shell

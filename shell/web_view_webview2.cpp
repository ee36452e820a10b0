#include "shell/web_view.h"

#include "platform/platform.h"
#include "platform/utf16.h"
#include "shell/window_win32.h"

#include <windows.h>

#include <WebView2.h>
#include <shlwapi.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <utility>

// The WebView2 backend. Everything here needs the WebView2 runtime; the window, the runtime check
// and its dialog live in window_win32.cpp, which runs without it.
namespace shell {

namespace {

using platform::to_utf16;
using platform::to_utf8;
using win32::hresult_text;

// Released when it goes, like WRL's ComPtr, which MinGW does not have.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(ComPtr const&) = delete;
    ComPtr& operator=(ComPtr const&) = delete;
    ~ComPtr() { reset(); }
    void reset(T* object = nullptr) {
        if (m_object)
            m_object->Release();
        m_object = object;
    }
    // Takes a reference of its own to an object the callee only lends.
    void share(T* object) {
        if (object)
            object->AddRef();
        reset(object);
    }
    T** put() {
        reset();
        return &m_object;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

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

// Reference counting for the objects the web view holds from us. COM interfaces have no virtual
// destructor by design: an object is only ever deleted by its own Release, through this class's
// virtual one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class... Interfaces> class ComObject : public Interfaces... {
public:
    virtual ~ComObject() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG const left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_references{1};
};
#pragma GCC diagnostic pop

// One completion or event handler around a function; `iid` is the handler interface's id.
template <class Interface, IID const& iid, class... Args> class Handler final : public ComObject<Interface> {
public:
    explicit Handler(std::function<HRESULT(Args...)> function) : m_function(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, iid)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_function(args...); }

private:
    std::function<HRESULT(Args...)> m_function;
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

HRESULT copy_string(std::wstring const& text, LPWSTR* out) {
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out)
        return E_OUTOFMEMORY;
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// The app's scheme, registered when the environment is created: secure (so the module script
// and crypto.getRandomValues work) and with an authority, so that "app://localhost" is an origin.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, IID_ICoreWebView2CustomSchemeRegistration)) {
            *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_string(to_utf16(APP_SCHEME), name); }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        *secure = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        if (!*origins)
            return E_OUTOFMEMORY;
        *count = 1;
        return copy_string(to_utf16(APP_ORIGIN), *origins);
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
        *authority = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

// The environment's options, of which the launcher sets only the scheme (WebView2's own options
// class needs WRL). The target version is the SDK's, as the SDK's options class reports it.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions))
            *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions4))
            *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy_string({}, value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_string({}, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_string(WEBVIEW2_TARGET_VERSION, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                           ICoreWebView2CustomSchemeRegistration*** out) override {
        *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (!*out)
            return E_OUTOFMEMORY;
        **out = new SchemeRegistration;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }
};

std::string bridge_transport() {
    return "function () { var c = window.chrome; return c && c.webview; }";
}

class EdgeWebView final : public WebView, private win32::WindowEvents {
public:
    EdgeWebView(std::span<PageFile const> page_files, Bridge& bridge) : m_page_files(page_files), m_bridge(bridge) {}
    EdgeWebView(EdgeWebView const&) = delete;
    EdgeWebView& operator=(EdgeWebView const&) = delete;
    ~EdgeWebView() override {
        if (m_controller)
            m_controller->Close();
        // The window calls back into this object until it is gone.
        if (m_window && IsWindow(m_window))
            DestroyWindow(m_window);
    }

    Result<void> build(WindowSettings const& settings, std::span<IconImage const> icon);

    void evaluate_script(std::string const& script) override {
        if (m_view)
            m_view->ExecuteScript(to_utf16(script).c_str(), nullptr);
    }
    Result<void> open_url(std::string const& url) override { return platform::open_url(url); }
    void wake_main_thread() override { win32::post_wake_up(m_window); }
    void load(std::string const& uri) override {
        if (m_view)
            m_view->Navigate(to_utf16(uri).c_str());
    }
    void close() override {
        if (m_window)
            DestroyWindow(m_window);
    }

private:
    void resized(int width, int height) override {
        if (m_controller)
            m_controller->put_Bounds(RECT{0, 0, width, height});
    }
    void woken() override { m_bridge.run_posted_tasks(); }

    // Waits in the message loop until the web view answered `done`.
    Result<void> wait_for(bool const& done, HRESULT const& outcome, std::string_view what);
    Result<void> add_handlers();
    void serve(ICoreWebView2WebResourceRequestedEventArgs* request);
    void leave_for(std::string const& uri);

    std::span<PageFile const> m_page_files;
    Bridge& m_bridge;
    win32::WindowHandle m_window = nullptr;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
};

Result<void> EdgeWebView::wait_for(bool const& done, HRESULT const& outcome, std::string_view what) {
    if (!win32::pump_messages_until(done))
        return Error{std::string{what} + ": the window was closed"};
    if (FAILED(outcome))
        return Error{hresult_text(what, outcome)};
    return {};
}

Result<void> EdgeWebView::build(WindowSettings const& settings, std::span<IconImage const> icon) {
    // Without the runtime nothing below can work: the user is told how to get it, once.
    if (auto runtime = win32::webview2_runtime_version(); !runtime) {
        win32::show_runtime_missing_dialog();
        return Error{std::move(runtime).error()};
    }
    auto window = win32::create_main_window(settings, icon, *this);
    if (!window)
        return Error{std::move(window).error()};
    m_window = *window;

    // The web view's profile lives with the launcher's other files.
    auto data = m_bridge.app().data_folder();
    if (!data)
        return Error{std::move(data).error()};
    std::filesystem::path const profile = *data / "WebView2";
    if (auto created = platform::create_directories(profile); !created)
        return Error{std::move(created).error()};

    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    auto const create_environment =
        reinterpret_cast<CreateEnvironment>(win32::webview2_loader_entry("CreateCoreWebView2EnvironmentWithOptions"));
    if (!create_environment)
        return Error{"the WebView2 loader lacks CreateCoreWebView2EnvironmentWithOptions"};

    bool done = false;
    HRESULT outcome = S_OK;
    ComPtr<EnvironmentOptions> options;
    options.reset(new EnvironmentOptions);
    ComPtr<EnvironmentCreated> environment_created;
    environment_created.reset(new EnvironmentCreated([&](HRESULT result, ICoreWebView2Environment* environment) {
        outcome = result;
        m_environment.share(environment);
        done = true;
        return S_OK;
    }));
    HRESULT started = create_environment(nullptr, profile.wstring().c_str(), options.get(), environment_created.get());
    if (FAILED(started))
        return Error{hresult_text("the web view's environment could not be created", started)};
    if (auto ready = wait_for(done, outcome, "the web view's environment could not be created"); !ready)
        return ready;

    done = false;
    ComPtr<ControllerCreated> controller_created;
    controller_created.reset(new ControllerCreated([&](HRESULT result, ICoreWebView2Controller* controller) {
        outcome = result;
        m_controller.share(controller);
        done = true;
        return S_OK;
    }));
    started = m_environment->CreateCoreWebView2Controller(m_window, controller_created.get());
    if (FAILED(started))
        return Error{hresult_text("the web view could not be created", started)};
    if (auto ready = wait_for(done, outcome, "the web view could not be created"); !ready)
        return ready;
    if (HRESULT const got = m_controller->get_CoreWebView2(m_view.put()); FAILED(got))
        return Error{hresult_text("the web view could not be created", got)};

    auto const size = win32::client_size(m_window);
    resized(size.width, size.height);
    if (auto handled = add_handlers(); !handled)
        return handled;

    // Both scripts are in place before the entry document is loaded.
    for (std::string const& source : {m_bridge.page_script(bridge_transport()), link_click_script()}) {
        done = false;
        ComPtr<ScriptAdded> added;
        added.reset(new ScriptAdded([&](HRESULT result, LPCWSTR) {
            outcome = result;
            done = true;
            return S_OK;
        }));
        started = m_view->AddScriptToExecuteOnDocumentCreated(to_utf16(source).c_str(), added.get());
        if (FAILED(started))
            return Error{hresult_text("the page's scripts could not be added", started)};
        if (auto ready = wait_for(done, outcome, "the page's scripts could not be added"); !ready)
            return ready;
    }
    m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return {};
}

Result<void> EdgeWebView::add_handlers() {
    EventRegistrationToken token{};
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
    ComPtr<MessageReceived> message_received;
    message_received.reset(new MessageReceived([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoString source;
        CoString message;
        args->get_Source(source.put());
        // Anything but a string cannot carry the key; the bridge drops it with the diagnostic.
        args->TryGetWebMessageAsString(message.put());
        m_bridge.receive_message(source.utf8(), message.utf8());
        return S_OK;
    }));
    ComPtr<ContentLoading> content_loading;
    content_loading.reset(new ContentLoading([this](ICoreWebView2* view, ICoreWebView2ContentLoadingEventArgs*) {
        CoString uri;
        view->get_Source(uri.put());
        m_bridge.page_committed(uri.utf8());
        return S_OK;
    }));
    // The link rule for everything that would take the page elsewhere: the app's own documents
    // stay in the view, web, mail and phone addresses go to the system's handler, nothing else
    // leaves.
    ComPtr<NavigationStarting> navigation_starting;
    navigation_starting.reset(
        new NavigationStarting([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.put());
            std::string const target = uri.utf8();
            if (!is_app_origin_uri(target)) {
                args->put_Cancel(TRUE);
                leave_for(target);
            }
            return S_OK;
        }));
    ComPtr<NewWindowRequested> new_window_requested;
    new_window_requested.reset(
        new NewWindowRequested([this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            CoString uri;
            args->get_Uri(uri.put());
            args->put_Handled(TRUE);
            leave_for(uri.utf8());
            return S_OK;
        }));

    HRESULT results[] = {
        m_view->add_WebResourceRequested(resource_requested.get(), &token),
        m_view->add_WebMessageReceived(message_received.get(), &token),
        m_view->add_ContentLoading(content_loading.get(), &token),
        m_view->add_NavigationStarting(navigation_starting.get(), &token),
        m_view->add_NewWindowRequested(new_window_requested.get(), &token),
    };
    for (HRESULT const result : results)
        if (FAILED(result))
            return Error{hresult_text("the web view's events could not be handled", result)};
    return {};
}

void EdgeWebView::leave_for(std::string const& uri) {
    if (is_openable_url(uri))
        (void)platform::open_url(uri);
}

void EdgeWebView::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())))
        return;
    CoString uri;
    request->get_Uri(uri.put());
    auto page = serve_page_request(m_page_files, uri.utf8());
    ComPtr<IStream> body;
    int status = 200;
    std::wstring reason = L"OK";
    std::wstring headers;
    if (page) {
        body.reset(
            SHCreateMemStream(reinterpret_cast<BYTE const*>(page->body.data()), static_cast<UINT>(page->body.size())));
        // The file's own type and nothing else: no Content-Security-Policy.
        headers = L"Content-Type: " + to_utf16(page->content_type);
    } else {
        status = page.failure().status;
        reason = status == PAGE_NOT_FOUND_STATUS ? L"Not Found" : L"Internal Server Error";
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(m_environment->CreateWebResourceResponse(body.get(), status, reason.c_str(), headers.c_str(),
                                                           response.put())))
        args->put_Response(response.get());
}

} // namespace

Result<void> initialize_toolkit() {
    return win32::initialize_windowing();
}

Result<std::unique_ptr<WebView>> WebView::create(WindowSettings const& settings, std::span<PageFile const> page_files,
                                                 std::span<IconImage const> icon, Bridge& bridge) {
    auto view = std::make_unique<EdgeWebView>(page_files, bridge);
    bridge.attach(*view);
    if (auto built = view->build(settings, icon); !built)
        return Error{std::move(built).error()};
    return std::unique_ptr<WebView>(std::move(view));
}

void run_event_loop() {
    win32::run_message_loop();
}

} // namespace shell

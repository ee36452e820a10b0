// The controller, the core web view and its settings; and the driver's commands, which play what a
// page and its user would make the runtime do.

#include "channel.h"
#include "com.h"
#include "event_args.h"
#include "objects.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace standin {

namespace {

// The settings a new web view starts with: everything on, as in the runtime.
class Settings final : public Object<ICoreWebView2Settings> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2Settings";
    Settings() : Object(IID_ICoreWebView2Settings) {}

// Makes a recorded getter and setter for one setting. The name, turned into a string, is also the
// key in m_values, so the two spellings have to agree: operator[] would quietly create a missing
// key with the value false.
#define STANDIN_SETTING(name)                                                                                          \
    HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {                                                       \
        record(INTERFACE, "get_" #name);                                                                               \
        *value = m_values[#name];                                                                                      \
        return S_OK;                                                                                                   \
    }                                                                                                                  \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                                                        \
        record(INTERFACE, "put_" #name, {{"value", value != FALSE}});                                                  \
        m_values[#name] = value != FALSE;                                                                              \
        return S_OK;                                                                                                   \
    }
    // A setting added to this list needs an entry in m_values as well, or it would start switched
    // off.
    STANDIN_SETTING(IsScriptEnabled)
    STANDIN_SETTING(IsWebMessageEnabled)
    STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
    STANDIN_SETTING(IsStatusBarEnabled)
    STANDIN_SETTING(AreDevToolsEnabled)
    STANDIN_SETTING(AreDefaultContextMenusEnabled)
    STANDIN_SETTING(AreHostObjectsAllowed)
    STANDIN_SETTING(IsZoomControlEnabled)
    STANDIN_SETTING(IsBuiltInErrorPageEnabled)
#undef STANDIN_SETTING

    json values() const {
        // The map converts to a JSON object with one true or false per setting name.
        return m_values;
    }

private:
    // Values are stored and reported to the driver; WebView does not consult them when it raises
    // events.
    std::map<std::string, bool> m_values{
        {"IsScriptEnabled", true},       {"IsWebMessageEnabled", true},  {"AreDefaultScriptDialogsEnabled", true},
        {"IsStatusBarEnabled", true},    {"AreDevToolsEnabled", true},   {"AreDefaultContextMenusEnabled", true},
        {"AreHostObjectsAllowed", true}, {"IsZoomControlEnabled", true}, {"IsBuiltInErrorPageEnabled", true}};
};

// A WebResourceRequested filter: "*" stands for any run of characters.
bool matches(std::wstring_view pattern, std::wstring_view uri) {
    // An empty pattern has nothing left to match, so it fits only when the address is used up too.
    if (pattern.empty())
        return uri.empty();
    // The star either stands for nothing, and the rest of the pattern must fit here, or it
    // swallows one character and is tried again. With "a*c" and "abbc" it swallows both b's before
    // the final c fits.
    if (pattern.front() == L'*')
        return matches(pattern.substr(1), uri) || (!uri.empty() && matches(pattern, uri.substr(1)));
    // Any other character, a question mark included, must equal the address's own, case included.
    // An address that ends first does not match.
    return !uri.empty() && pattern.front() == uri.front() && matches(pattern.substr(1), uri.substr(1));
}

// Plays the page for the launcher. Calls from the launcher come in through the interface and are
// recorded; commands from the driver come in through the handlers set by take_commands and raise
// events. Both sides meet in m_source, m_filters and the handler lists, which are used on the UI
// thread without locks.
class WebView final : public Object<ICoreWebView2> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2";
    WebView() : Object(IID_ICoreWebView2), m_settings(new Settings) {
        m_settings->Release(); // the Ref holds the one reference
    }

    // Takes the driver's commands that play the page.
    void take_commands();

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        record(INTERFACE, "get_Settings");
        *settings = m_settings.get();
        (*settings)->AddRef();
        return S_OK;
    }
    // Gives the address of the last committed navigation. Right after Navigate returns it is still
    // the old one, because the change happens in a posted task.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        record(INTERFACE, "get_Source");
        return copy_string(to_utf16(m_source), uri);
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        // Copied at once, since the caller's buffer need not outlive the call while the posted
        // task does.
        std::string const target = to_utf8(uri);
        record(INTERFACE, "Navigate", {{"uri", target}});
        // A relative address has no scheme and so usually no colon: "index.html" is refused,
        // "app:index" accepted. The check goes no further, and a refused call has already been
        // recorded.
        if (target.find(':') == std::string::npos)
            return E_INVALIDARG;
        // The task holds a bare `this`, so this reference keeps the view alive until the task has
        // run.
        AddRef();
        post_to_ui([this, target] {
            // False because the launcher asked for it, not the user. The Release after it must
            // stay last: it may delete the view, and nothing may touch a member from then on.
            navigate(target, false);
            Release();
        });
        return S_OK;
    }
    // The script is not kept; the record is where the driver finds its text, together with the id
    // the launcher will be given.
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        // Ids are the decimal text of a counter starting at 1. A call refused for a null script
        // uses one up too, so the next accepted script would get "2".
        std::string const id = std::to_string(++m_last_script_id);
        record(INTERFACE, "AddScriptToExecuteOnDocumentCreated", {{"script", to_utf8(script)}, {"id", id}});
        if (!script)
            return E_INVALIDARG;
        // The handler is optional; without one there is nothing to complete and the "script" step
        // cannot be held. The UTF-16 copy made inside the lambda lives until Invoke returns, so a
        // handler that needs the id later must copy it.
        if (handler)
            complete_unless_held("script",
                                 [completed = Ref(handler), id] { completed->Invoke(S_OK, to_utf16(id).c_str()); });
        return S_OK;
    }
    // Succeeds for any id, even an unknown one, because no list of scripts is kept to check it
    // against.
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        record(INTERFACE, "RemoveScriptToExecuteOnDocumentCreated", {{"id", to_utf8(id)}});
        return S_OK;
    }
    // The page is not real: the script goes to the driver, which reads the bridge's replies in it.
    // The answer is that of a script whose last statement has no value.
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        // The current address goes into the record too, so the driver can tell which document the
        // script was meant for.
        record(INTERFACE, "ExecuteScript", {{"script", to_utf8(script)}, {"source", m_source}});
        if (!script)
            return E_INVALIDARG;
        // Completed from the message loop but not as a start-up step, so a test cannot hold it.
        if (handler)
            post_to_ui([completed = Ref(handler)] { completed->Invoke(S_OK, L"null"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        record(INTERFACE, "AddWebResourceRequestedFilter", {{"uri", to_utf8(uri)}, {"context", context}});
        // The same filter may be added twice and is then stored twice. That does not raise an
        // event twice, because request only asks whether any filter fits.
        m_filters.emplace_back(uri ? uri : L"", context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        record(INTERFACE, "RemoveWebResourceRequestedFilter", {{"uri", to_utf8(uri)}, {"context", context}});
        // Pattern and context must both be equal, and the pattern is compared as text, not as a
        // wildcard. All equal entries go at once: after adding a filter twice, the first removal
        // succeeds and a second answers E_INVALIDARG.
        return std::erase(m_filters,
                          std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(uri ? uri : L"", context)) > 0
                   ? S_OK
                   : E_INVALIDARG;
    }

// Makes the add and remove methods of one event around its handler list. Adding comes before
// recording because the list assigns the token being recorded; a call without a handler or token
// is refused before either and leaves no record. Removing an unknown token is recorded and still
// answers S_OK.
#define STANDIN_EVENT(name, Handler, list)                                                                             \
    HRESULT STDMETHODCALLTYPE add_##name(Handler* handler, EventRegistrationToken* token) override {                   \
        if (!handler || !token)                                                                                        \
            return E_INVALIDARG;                                                                                       \
        list.add(handler, token);                                                                                      \
        record(INTERFACE, "add_" #name, {{"token", token->value}});                                                    \
        return S_OK;                                                                                                   \
    }                                                                                                                  \
    HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken token) override {                                   \
        record(INTERFACE, "remove_" #name, {{"token", token.value}});                                                  \
        list.remove(token);                                                                                            \
        return S_OK;                                                                                                   \
    }
    // Each handler list named here is a member declared at the end of the class, and each is
    // raised by one of the private methods below.
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, m_navigation_starting)
    STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, m_content_loading)
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, m_web_message_received)
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, m_new_window_requested)
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, m_web_resource_requested)
#undef STANDIN_EVENT

    STANDIN_NOT_IMPLEMENTED(NavigateToString, LPCWSTR)
    STANDIN_NOT_IMPLEMENTED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_SourceChanged, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_HistoryChanged, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_NavigationCompleted, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_FrameNavigationStarting, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_FrameNavigationCompleted, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_ScriptDialogOpening, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_PermissionRequested, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override {
        // Follows the same rules as the methods STANDIN_EVENT makes: refuse before recording, and
        // add before recording so that the token is known.
        if (!handler || !token)
            return E_INVALIDARG;
        m_process_failed.add(handler, token);
        record(INTERFACE, "add_ProcessFailed", {{"token", token->value}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
        record(INTERFACE, "remove_ProcessFailed", {{"token", token.value}});
        // Whether the token was known is ignored, as for the other events.
        m_process_failed.remove(token);
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                            ICoreWebView2CapturePreviewCompletedHandler*)
    STANDIN_NOT_IMPLEMENTED(Reload)
    STANDIN_NOT_IMPLEMENTED(PostWebMessageAsJson, LPCWSTR)
    STANDIN_NOT_IMPLEMENTED(PostWebMessageAsString, LPCWSTR)
    STANDIN_NOT_IMPLEMENTED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
                            ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
    STANDIN_NOT_IMPLEMENTED(get_BrowserProcessId, UINT32*)
    STANDIN_NOT_IMPLEMENTED(get_CanGoBack, BOOL*)
    STANDIN_NOT_IMPLEMENTED(get_CanGoForward, BOOL*)
    STANDIN_NOT_IMPLEMENTED(GoBack)
    STANDIN_NOT_IMPLEMENTED(GoForward)
    STANDIN_NOT_IMPLEMENTED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
    STANDIN_NOT_IMPLEMENTED(Stop)
    STANDIN_NOT_IMPLEMENTED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_DocumentTitleChanged, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(get_DocumentTitle, LPWSTR*)
    STANDIN_NOT_IMPLEMENTED(AddHostObjectToScript, LPCWSTR, VARIANT*)
    STANDIN_NOT_IMPLEMENTED(RemoveHostObjectFromScript, LPCWSTR)
    STANDIN_NOT_IMPLEMENTED(OpenDevToolsWindow)
    STANDIN_NOT_IMPLEMENTED(add_ContainsFullScreenElementChanged,
                            ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(get_ContainsFullScreenElement, BOOL*)
    STANDIN_NOT_IMPLEMENTED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_WindowCloseRequested, EventRegistrationToken)

private:
    // A top-level navigation: NavigationStarting, then, unless a handler cancelled it, the new
    // document commits (ContentLoading). What the runtime did is recorded for the driver.
    json navigate(std::string const& uri, bool user_initiated) {
        // Numbered from 1, and counted for cancelled navigations too, so an id is not used twice.
        UINT64 const id = ++m_last_navigation_id;
        Ref<NavigationStartingArgs> starting(new NavigationStartingArgs(uri, user_initiated, id));
        // The object is born with one reference and the Ref added a second. Dropping the first
        // leaves the Ref as sole owner, so the object goes away with it unless a handler kept a
        // reference.
        starting->Release();
        // Handlers run before raise returns, so the decision read on the next line is final.
        m_navigation_starting.raise(this, starting.get());
        bool const cancelled = starting->cancelled();
        if (!cancelled) {
            // Set before ContentLoading is raised, so a handler that calls get_Source or
            // ExecuteScript already sees the new document's address. A cancelled navigation skips
            // this and leaves the old one.
            m_source = uri;
            Ref<ContentLoadingArgs> loading(new ContentLoadingArgs(id));
            loading->Release();
            m_content_loading.raise(this, loading.get());
        }
        // `source` is where the view ended up: at page A, a cancelled navigation to B gives uri B,
        // cancelled true, source A; if it is not cancelled, source is B.
        json const outcome = {{"uri", uri}, {"cancelled", cancelled}, {"source", m_source}};
        // The launcher's Navigate runs this from a posted task that drops the returned value, so
        // the record is how the driver learns of it; for a navigate command the same object is the
        // answer too.
        record("runtime", "navigation", outcome);
        return outcome;
    }

    // Plays a resource request in the steps a maintainer should keep in this order: check the
    // filters, raise the event, then read the response a handler left. The answer tells apart
    // three outcomes: not filtered, filtered but unanswered, and answered.
    json request(json const& command) {
        std::string const uri = command.value("uri", "");
        // A command that names no context counts as a request for the document itself.
        auto const context = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
            command.value("context", static_cast<int>(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)));
        std::wstring const wide = to_utf16(uri);
        bool filtered = false;
        // One fitting filter is enough. It fits when its context is ALL or equals the request's
        // and its pattern covers the whole address: a filter for images does not let a document
        // request through, even with the pattern "*".
        for (auto const& [pattern, filter_context] : m_filters)
            filtered =
                filtered || ((filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context) &&
                             matches(pattern, wide));
        // The launcher is not told of an address it did not ask for, so no handler runs and the
        // event leaves nothing in the record.
        if (!filtered)
            return {{"filtered", false}};
        Ref<WebResourceRequestedArgs> args(new WebResourceRequestedArgs(uri, context));
        args->Release();
        m_web_resource_requested.raise(this, args.get());
        ResponseContent content;
        // Handlers ran but none set a response. In the real runtime the request would then go its
        // normal way; here the driver just sees null.
        if (!args->response())
            return {{"filtered", true}, {"response", nullptr}};
        // The body can be read only through the Response class, so an object from elsewhere is
        // reported as an error, not as an empty answer.
        if (!read_response(args->response(), content))
            return {{"error", "the response was not made by the environment"}};
        // The body travels as binary because it can be any bytes, such as an image, and
        // serializing a JSON string that is not valid UTF-8 throws by default. In JSON text the
        // body hi appears as the byte list 104, 105.
        return {{"filtered", true},
                {"response",
                 {{"status", content.status},
                  {"reason", content.reason},
                  {"headers", content.headers},
                  {"body", json::binary(std::vector<std::uint8_t>(content.body.begin(), content.body.end()))}}}};
    }

    // Raises the message event with what the command gives: the sender defaults to the current
    // document, the message to a JSON null. Naming another `source` lets a test check how the
    // launcher treats messages from a page it did not load.
    json post(json const& command) {
        Ref<WebMessageArgs> args(
            new WebMessageArgs(command.value("source", m_source), command.value("message", json())));
        args->Release();
        m_web_message_received.raise(this, args.get());
        return json::object();
    }

    // Raises the same arguments object `times` times, once by default, so a handler gets identical
    // details at each report. A count of zero or less raises nothing.
    json process_failed(json const& command) {
        Ref<ProcessFailedArgs> args(new ProcessFailedArgs(
            static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.value("kind", 0)), command.value("exit_code", 0)));
        args->Release();
        // One failure may be reported more than once.
        for (int i = 0; i < command.value("times", 1); ++i)
            m_process_failed.raise(this, args.get());
        return json::object();
    }

    // Asks the launcher about a new window and reports its decision. No window is opened here;
    // window_opened says whether the runtime would have opened one.
    json new_window(json const& command) {
        Ref<NewWindowRequestedArgs> args(
            new NewWindowRequestedArgs(command.value("uri", ""), command.value("user_initiated", true)));
        args->Release();
        // The answer below is read only after the last handler has run, so it reflects their
        // combined decision.
        m_new_window_requested.raise(this, args.get());
        return {{"handled", args->handled()}, {"window_opened", args->window_opened()}};
    }

    Ref<Settings> m_settings;
    // Address of the committed document, empty before the first navigation. Only navigate changes
    // it.
    std::string m_source;
    // Pattern and context pairs in the order they were added, consulted by request alone.
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> m_filters;
    unsigned m_last_script_id = 0;
    UINT64 m_last_navigation_id = 0;
    EventHandlers<ICoreWebView2NavigationStartingEventHandler> m_navigation_starting;
    EventHandlers<ICoreWebView2ContentLoadingEventHandler> m_content_loading;
    EventHandlers<ICoreWebView2ProcessFailedEventHandler> m_process_failed;
    EventHandlers<ICoreWebView2WebMessageReceivedEventHandler> m_web_message_received;
    EventHandlers<ICoreWebView2NewWindowRequestedEventHandler> m_new_window_requested;
    EventHandlers<ICoreWebView2WebResourceRequestedEventHandler> m_web_resource_requested;
};

// Commands of the driver, by name (see driver.py, which sends them):
//   request {uri, context}      the page asks for a resource; answers the launcher's response
//   navigate {uri, user_initiated}  the page goes to an address (a link, a script)
//   post {source, message}      the page posts a message (a JSON value) from a document at `source`
//   new_window {uri, user_initiated}  the page asks for a new window
//   settings                    the settings as they are now
//   process_failed {kind, exit_code, times}  one of the runtime's processes failed (a
//                               PROCESS_FAILED_KIND), reported `times` times
// and, of the controller:
//   controller                  its bounds, visibility and whether it was closed
//   activate {state}            WM_ACTIVATE with `state` (WA_*) to the web view's parent
//   move {x, y}                 the parent moved to x, y (SetWindowPos); answers its new place
//   key {kind, key, control, alt}  a key the page's window got (a KEY_EVENT_KIND, a virtual key),
//                               with Ctrl or Alt held; answers whether a handler took it
// and, from the environment (see environment.cpp): close.
void WebView::take_commands() {
    AddRef(); // the commands keep the view for the life of the process
    // The handlers hold a bare `this`; the reference taken above is what makes that valid after
    // the launcher has released the view.
    on_command("request", [this](json const& command) { return request(command); });
    on_command("navigate", [this](json const& command) {
        return navigate(command.value("uri", ""), command.value("user_initiated", true));
    });
    on_command("post", [this](json const& command) { return post(command); });
    on_command("new_window", [this](json const& command) { return new_window(command); });
    // Reads the values when the command arrives, so the driver sees changes the launcher made
    // since start-up.
    on_command("settings", [this](json const&) { return json{{"settings", m_settings->values()}}; });
    on_command("process_failed", [this](json const& command) { return process_failed(command); });
}

// Ties the web view to its parent window. The launcher sets bounds and visibility through the
// interface and the driver reads them back with a command; window messages, moves and keys go the
// other way, from the driver to the launcher's window and handlers.
class Controller final : public Object<ICoreWebView2Controller> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2Controller";
    explicit Controller(HWND parent) : Object(IID_ICoreWebView2Controller), m_parent(parent), m_view(new WebView) {
        m_view->Release(); // the Ref holds the one reference
        // Called after the creation reference is dropped; the view then has two left, the one
        // m_view holds and the one take_commands adds.
        m_view->take_commands();
        on_command("controller", [this](json const&) {
            return json{{"bounds", {m_bounds.left, m_bounds.top, m_bounds.right, m_bounds.bottom}},
                        {"visible", m_visible},
                        {"closed", m_closed}};
        });
        on_command("activate", [this](json const& command) {
            // SendMessageW returns only after the window procedure has dealt with the message, so
            // whatever the launcher does in response is done before the driver gets its answer.
            // The low word carries the state; the zero high word says the window is not minimized.
            SendMessageW(m_parent, WM_ACTIVATE, MAKEWPARAM(command.value("state", WA_ACTIVE), 0), 0);
            return json::object();
        });
        // A missing coordinate counts as 0, so a command with only x also moves the window to the
        // top of the screen.
        on_command("move", [this](json const& command) { return move(command.value("x", 0), command.value("y", 0)); });
        on_command("key", [this](json const& command) { return key(command); });
        AddRef(); // kept for the commands above
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        record(INTERFACE, "get_IsVisible");
        *visible = m_visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record(INTERFACE, "put_IsVisible", {{"visible", visible != FALSE}});
        m_visible = visible != FALSE;
        // On a closed controller the call is still recorded and the value stored, but the launcher
        // gets the error from usable().
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        record(INTERFACE, "get_Bounds");
        *bounds = m_bounds;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record(INTERFACE, "put_Bounds", {{"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}}});
        // Only remembered for the "controller" command; no window is resized.
        m_bounds = bounds;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        record(INTERFACE, "MoveFocus", {{"reason", reason}});
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        record(INTERFACE, "get_ParentWindow");
        *parent = m_parent;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        record(INTERFACE, "NotifyParentWindowPositionChanged");
        return usable();
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        record(INTERFACE, "Close");
        // Closing sets a flag and destroys nothing, so the driver can still ask for the state
        // afterwards. A second Close succeeds as well.
        m_closed = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        record(INTERFACE, "get_CoreWebView2");
        // A closed controller no longer has its web view.
        *view = m_closed ? nullptr : m_view.get();
        // After Close the launcher gets S_OK with a null view, so it has to check the pointer and
        // not only the result.
        if (*view)
            (*view)->AddRef();
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(get_ZoomFactor, double*)
    STANDIN_NOT_IMPLEMENTED(put_ZoomFactor, double)
    STANDIN_NOT_IMPLEMENTED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_ZoomFactorChanged, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(SetBoundsAndZoomFactor, RECT, double)
    STANDIN_NOT_IMPLEMENTED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_MoveFocusRequested, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_GotFocus, EventRegistrationToken)
    STANDIN_NOT_IMPLEMENTED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_LostFocus, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                        EventRegistrationToken* token) override {
        // A refused call leaves no record; an accepted one is added first, because the list
        // assigns the token that is recorded.
        if (!handler || !token)
            return E_INVALIDARG;
        m_accelerator_key_pressed.add(handler, token);
        record(INTERFACE, "add_AcceleratorKeyPressed", {{"token", token->value}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override {
        record(INTERFACE, "remove_AcceleratorKeyPressed", {{"token", token.value}});
        m_accelerator_key_pressed.remove(token);
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(put_ParentWindow, HWND)

private:
    json move(int x, int y) {
        // With these flags the zero size and the null window before it are ignored, so only the
        // position changes. Not activating matters too: a move would otherwise bring a WM_ACTIVATE
        // that the test did not ask for.
        SetWindowPos(m_parent, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT place{};
        // Read back from the window because the launcher's window procedure can adjust a move; the
        // driver gets the real place in screen coordinates, not the one it asked for.
        GetWindowRect(m_parent, &place);
        return {{"x", place.left}, {"y", place.top}};
    }

    // The modifiers are held in the UI thread's keyboard state, where the launcher reads them.
    json key(json const& command) {
        // The state has one byte per virtual key, 256 in all. It is saved whole so that it can be
        // put back exactly.
        BYTE saved[256];
        GetKeyboardState(saved);
        BYTE held[256];
        std::copy(std::begin(saved), std::end(saved), held);
        // The high bit, 0x80, marks a key as down. Both the general and the left-hand code are
        // set, so a handler may test either one. With control true and alt false, the two Ctrl
        // bytes become 0x80 and the two Alt bytes 0, whatever they were before.
        held[VK_CONTROL] = held[VK_LCONTROL] = command.value("control", false) ? 0x80 : 0;
        held[VK_MENU] = held[VK_LMENU] = command.value("alt", false) ? 0x80 : 0;
        // This changes the calling thread's keyboard state only, so it has to run on the thread
        // where the handlers look; commands do run there.
        SetKeyboardState(held);
        Ref<AcceleratorKeyArgs> args(new AcceleratorKeyArgs(
            static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(command.value("kind", 0)), command.value("key", 0u)));
        args->Release();
        m_accelerator_key_pressed.raise(this, args.get());
        // Put back only after the handlers have returned; sooner, they would miss the modifiers,
        // and without it later code on this thread would still see Ctrl or Alt held.
        SetKeyboardState(saved);
        return {{"handled", args->handled()}};
    }

    // The runtime's answer to a closed controller.
    HRESULT usable() const { return m_closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK; }

    // The launcher's window, borrowed: the controller sends it messages and moves it but never
    // destroys it.
    HWND m_parent;
    Ref<WebView> m_view;
    EventHandlers<ICoreWebView2AcceleratorKeyPressedEventHandler> m_accelerator_key_pressed;
    // All zero until the launcher first calls put_Bounds, which lets a test notice that the view
    // was never given a size.
    RECT m_bounds{};
    bool m_visible = true;
    // Goes from false to true once; nothing opens a closed controller again.
    bool m_closed = false;
};

} // namespace

// The caller owns one reference to the result. The constructor has taken another for its commands,
// so the controller outlives the caller's Release.
ICoreWebView2Controller* make_controller(HWND parent) {
    return new Controller(parent);
}

} // namespace standin

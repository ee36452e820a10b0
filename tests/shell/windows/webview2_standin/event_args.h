/*
 * Supplies the objects that the web view and the controller pass to the launcher's event handlers,
 * and the lists those handlers are kept in. To play an event, the raiser builds one arguments
 * object, hands it to EventHandlers::raise, and afterwards reads the handlers' decisions through
 * plain accessors such as cancelled(), handled() or response(), which leave no trace in the
 * record. Handlers go through the COM methods instead, and those are recorded. All handlers of one
 * event share the same object, so a later one sees and can overwrite what an earlier one decided.
 * Nothing here takes a lock: lists and arguments rely on being used from the UI thread alone.
 */
#pragma once

#include "channel.h"
#include "com.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The event arguments the launcher reads, each holding what the driver asked the event to carry,
// and the handler lists of the events.
namespace standin {

// The handlers of one event, called in the order they were added, each on the UI thread.
template <class Handler> class EventHandlers {
public:
    // Tokens count up from 1 and are not reused after a removal, so an old token cannot remove a
    // newer handler. Adding A and B gives 1 and 2; after removing 1, adding C gives 3, and the
    // event then calls B, then C.
    void add(Handler* handler, EventRegistrationToken* token) {
        token->value = ++m_last_token;
        // The Ref takes a reference, so the caller may release its own as soon as the handler is
        // added.
        m_handlers.emplace(token->value, Ref(handler));
    }
    // False means the token is unknown or was removed already; nothing changes then.
    bool remove(EventRegistrationToken token) { return m_handlers.erase(token.value) > 0; }
    std::size_t size() const { return m_handlers.size(); }
    // A handler may add or remove handlers while it runs; the ones present at the start are called.
    template <class Sender, class Args> void raise(Sender* sender, Args* args) {
        // The copied Refs keep each handler alive for the whole round, even one that removes
        // itself while running. Walking m_handlers directly would break when a handler erases the
        // entry being visited.
        std::vector<Ref<Handler>> handlers;
        for (auto const& entry : m_handlers)
            handlers.push_back(entry.second);
        // The concrete sender and arguments convert to the interfaces Invoke expects. Its result
        // is dropped, so a handler that fails does not stop the ones after it.
        for (auto const& handler : handlers)
            handler->Invoke(sender, args);
    }

private:
    // Keyed by token; since tokens only grow, the map's ascending order is the order of adding
    // that raise promises.
    std::map<std::int64_t, Ref<Handler>> m_handlers;
    // The last token given out. Zero is never handed out, so a zero-initialized token matches no
    // handler.
    std::int64_t m_last_token = 0;
};

// One posted message, kept as a JSON value and served in two forms. For the text hi,
// get_WebMessageAsJson gives "hi" with its quotes, while TryGetWebMessageAsString gives hi without
// them.
class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2WebMessageReceivedEventArgs";
    // `message` is the JSON the page posted: a string for postMessage("text").
    WebMessageArgs(std::string source, json message)
        : Object(IID_ICoreWebView2WebMessageReceivedEventArgs), m_source(std::move(source)),
          m_message(std::move(message)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        record(INTERFACE, "get_Source");
        return copy_string(to_utf16(m_source), value);
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        record(INTERFACE, "get_WebMessageAsJson");
        // Serialized anew at each call; the caller frees the copy it gets.
        return copy_string(to_utf16(m_message.dump()), value);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        record(INTERFACE, "TryGetWebMessageAsString");
        // Only a JSON string has a plain text form. An object, a number or null is refused, with
        // the out pointer cleared so that the caller does not free garbage.
        if (!m_message.is_string()) {
            *value = nullptr;
            return E_INVALIDARG;
        }
        return copy_string(to_utf16(m_message.get<std::string>()), value);
    }

private:
    std::string m_source;
    json m_message;
};

// The request half of a WebResourceRequested event: fixed once made, with setters that answer
// E_NOTIMPL.
class WebResourceRequest final : public Object<ICoreWebView2WebResourceRequest> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2WebResourceRequest";
    WebResourceRequest(std::string uri, std::string method)
        : Object(IID_ICoreWebView2WebResourceRequest), m_uri(std::move(uri)), m_method(std::move(method)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        record(INTERFACE, "get_Uri");
        return copy_string(to_utf16(m_uri), uri);
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        record(INTERFACE, "get_Method");
        return copy_string(to_utf16(m_method), method);
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        record(INTERFACE, "get_Content");
        *content = nullptr; // a GET has no body
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(put_Uri, LPCWSTR)
    STANDIN_NOT_IMPLEMENTED(put_Method, LPCWSTR)
    STANDIN_NOT_IMPLEMENTED(put_Content, IStream*)
    STANDIN_NOT_IMPLEMENTED(get_Headers, ICoreWebView2HttpRequestHeaders**)

private:
    std::string m_uri;
    std::string m_method;
};

// Pairs a request with the response a handler may supply. The raiser reads that response once all
// handlers have run.
class WebResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2WebResourceRequestedEventArgs";
    WebResourceRequestedArgs(std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object(IID_ICoreWebView2WebResourceRequestedEventArgs),
          m_request(new WebResourceRequest(std::move(uri), "GET")), m_context(context) {
        m_request->Release(); // the Ref holds the one reference
    }
    // The constructor always makes the request, so unlike get_Response this needs no null check
    // before taking the caller's reference.
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        record(INTERFACE, "get_Request");
        *request = m_request.get();
        (*request)->AddRef();
        return S_OK;
    }
    // Null until a handler has called put_Response, which also lets a later handler find out
    // whether the request was already answered.
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        record(INTERFACE, "get_Response");
        *response = m_response.get();
        if (*response)
            (*response)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        record(INTERFACE, "put_Response");
        // Takes a reference to the new response and lets go of the previous one, so the last
        // handler to answer wins. Passing null withdraws an earlier answer.
        m_response = Ref(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        record(INTERFACE, "get_ResourceContext");
        *context = m_context;
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(GetDeferral, ICoreWebView2Deferral**)

    ICoreWebView2WebResourceResponse* response() const { return m_response.get(); }

private:
    Ref<WebResourceRequest> m_request;
    Ref<ICoreWebView2WebResourceResponse> m_response;
    // The kind of resource the driver said the page wanted, passed on unchanged.
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT m_context;
};

// Announces a navigation that can still be stopped: the web view looks at cancelled() after the
// last handler and only then commits the document.
class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2NavigationStartingEventArgs";
    NavigationStartingArgs(std::string uri, bool user_initiated, UINT64 id)
        : Object(IID_ICoreWebView2NavigationStartingEventArgs), m_uri(std::move(uri)), m_user_initiated(user_initiated),
          m_id(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        record(INTERFACE, "get_Uri");
        return copy_string(to_utf16(m_uri), uri);
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        record(INTERFACE, "get_IsUserInitiated");
        *value = m_user_initiated;
        return S_OK;
    }
    // Navigations are played straight to their final address, so none counts as redirected.
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        record(INTERFACE, "get_IsRedirected");
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        record(INTERFACE, "get_Cancel");
        *cancel = m_cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        record(INTERFACE, "put_Cancel", {{"cancel", cancel != FALSE}});
        // A BOOL may hold any non-zero value for true, so it is reduced to a bool here. A later
        // handler can pass FALSE and let the navigation go ahead after all.
        m_cancel = cancel != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        record(INTERFACE, "get_NavigationId");
        *id = m_id;
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)

    bool cancelled() const { return m_cancel; }

private:
    std::string m_uri;
    bool m_user_initiated;
    // ContentLoadingArgs carries the same number for the same navigation, so a handler can pair
    // the two events.
    UINT64 m_id;
    // Without a handler's objection the navigation proceeds.
    bool m_cancel = false;
};

// Collects the two ways a handler can deal with a request for a new window: marking it handled, or
// providing a window. window_opened() combines them.
class NewWindowRequestedArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2NewWindowRequestedEventArgs";
    NewWindowRequestedArgs(std::string uri, bool user_initiated)
        : Object(IID_ICoreWebView2NewWindowRequestedEventArgs), m_uri(std::move(uri)),
          m_user_initiated(user_initiated) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        record(INTERFACE, "get_Uri");
        return copy_string(to_utf16(m_uri), uri);
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        record(INTERFACE, "put_NewWindow", {{"window", window != nullptr}});
        // Only the fact that a window was given is kept, not a reference to it. Passing null takes
        // the offer back.
        m_new_window = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        record(INTERFACE, "get_NewWindow");
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        record(INTERFACE, "put_Handled", {{"handled", handled != FALSE}});
        m_handled = handled != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        record(INTERFACE, "get_Handled");
        *handled = m_handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        record(INTERFACE, "get_IsUserInitiated");
        *value = m_user_initiated;
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(GetDeferral, ICoreWebView2Deferral**)
    STANDIN_NOT_IMPLEMENTED(get_WindowFeatures, ICoreWebView2WindowFeatures**)

    // The runtime opens a window of its own unless a handler took the request or gave one.
    bool window_opened() const { return !m_handled && !m_new_window; }
    bool handled() const { return m_handled; }

private:
    std::string m_uri;
    bool m_user_initiated;
    // With put_Handled(TRUE), handled() is true and window_opened() false; with only a window
    // given, both are false; with neither, handled() is false and window_opened() true.
    bool m_handled = false;
    bool m_new_window = false;
};

// Raised once a navigation was not cancelled; its id is that of the NavigationStarting event
// before it.
class ContentLoadingArgs final : public Object<ICoreWebView2ContentLoadingEventArgs> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2ContentLoadingEventArgs";
    explicit ContentLoadingArgs(UINT64 id) : Object(IID_ICoreWebView2ContentLoadingEventArgs), m_id(id) {}
    // A navigation played here has no way to fail, so the page is never reported as an error page.
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        record(INTERFACE, "get_IsErrorPage");
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        record(INTERFACE, "get_NavigationId");
        *id = m_id;
        return S_OK;
    }

private:
    UINT64 m_id;
};

// A failed process of the runtime; the launcher reads the exit code through the second version.
class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs2> {
public:
    // Calls are recorded under this second version's name even when they come through a pointer to
    // the first.
    static constexpr char const* INTERFACE = "ICoreWebView2ProcessFailedEventArgs2";
    ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind, int exit_code)
        : Object(IID_ICoreWebView2ProcessFailedEventArgs2), m_kind(kind), m_exit_code(exit_code) {}
    // The base class knows only IUnknown and the id it was given, the second version's. The first
    // version's id has to be answered here, or a caller asking for that interface would get
    // E_NOINTERFACE although the object provides it.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (!IsEqualIID(wanted, IID_ICoreWebView2ProcessFailedEventArgs))
            return Object::QueryInterface(wanted, object);
        *object = static_cast<ICoreWebView2ProcessFailedEventArgs*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        record(INTERFACE, "get_ProcessFailedKind");
        *kind = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
        record(INTERFACE, "get_ExitCode");
        *code = m_exit_code;
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(get_Reason, COREWEBVIEW2_PROCESS_FAILED_REASON*)
    STANDIN_NOT_IMPLEMENTED(get_ProcessDescription, LPWSTR*)
    STANDIN_NOT_IMPLEMENTED(get_FrameInfosForFailedProcess, ICoreWebView2FrameInfoCollection**)

private:
    // Converted from the number the driver sent without a range check, so a test can also report a
    // kind the launcher does not know.
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
    int m_exit_code;
};

// One key event, with the modifiers left out: the interface has no getter for Ctrl or Alt, so
// Controller::key sets them in the keyboard state while the handlers run.
class AcceleratorKeyArgs final : public Object<ICoreWebView2AcceleratorKeyPressedEventArgs> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2AcceleratorKeyPressedEventArgs";
    AcceleratorKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key)
        : Object(IID_ICoreWebView2AcceleratorKeyPressedEventArgs), m_kind(kind), m_key(key) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        record(INTERFACE, "get_KeyEventKind");
        *kind = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        record(INTERFACE, "get_VirtualKey");
        *key = m_key;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        record(INTERFACE, "get_Handled");
        *handled = m_handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        record(INTERFACE, "put_Handled", {{"handled", handled != FALSE}});
        // Shared by all handlers, so the last call decides what the driver is told.
        m_handled = handled != FALSE;
        return S_OK;
    }
    STANDIN_NOT_IMPLEMENTED(get_KeyEventLParam, INT*)
    STANDIN_NOT_IMPLEMENTED(get_PhysicalKeyStatus, COREWEBVIEW2_PHYSICAL_KEY_STATUS*)

    bool handled() const { return m_handled; }

private:
    COREWEBVIEW2_KEY_EVENT_KIND m_kind;
    UINT m_key;
    bool m_handled = false;
};

} // namespace standin

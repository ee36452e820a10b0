// The loader's exports, the environment and the web resource responses it makes.

#include "channel.h"
#include "com.h"
#include "objects.h"

#include <utility>

namespace standin {

namespace {

// Any version will do for the launcher, which only asks that there is one.
constexpr wchar_t const* BROWSER_VERSION = L"1.0.0.0 stand-in";

// The private id under which a response made here answers with itself.
constexpr IID IID_STANDIN_RESPONSE = {0x5f1c2a77, 0x0d3e, 0x4b8a, {0x9c, 0x51, 0x27, 0xe4, 0x6a, 0x10, 0xb3, 0x8d}};

// Keeps what the launcher passed to CreateWebResourceResponse until read_response takes it back
// out. The launcher sees only the public interface; the private id answered by QueryInterface is
// the way from that pointer back to this class.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    // The STANDIN_NOT_IMPLEMENTED bodies look this name up in class scope, so a class that uses
    // the macro has to declare it.
    static constexpr char const* INTERFACE = "ICoreWebView2WebResourceResponse";
    Response(IStream* content, int status, std::string reason, std::string headers)
        : Object(IID_ICoreWebView2WebResourceResponse), m_content(content), m_status(status),
          m_reason(std::move(reason)), m_headers(std::move(headers)) {}

    // Only the private id is handled here; IUnknown and the public id go on to the base class. By
    // COM's rules an object of another class refuses the private id, which lets read_response tell
    // the two apart without an unchecked cast.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (!IsEqualIID(wanted, IID_STANDIN_RESPONSE))
            return Object::QueryInterface(wanted, object);
        *object = this;
        // The pointer stored above is a Response*, the type read_response reads it back as, and it
        // carries a reference that read_response releases.
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        record(INTERFACE, "get_Content");
        *content = m_content.get();
        // The caller gets a reference of its own to release. A response made without a body yields
        // null and still succeeds.
        if (*content)
            (*content)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        record(INTERFACE, "get_StatusCode");
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        record(INTERFACE, "get_ReasonPhrase");
        return copy_string(to_utf16(m_reason), reason);
    }
    // The interface declares these as pure virtual, so the class could not be instantiated without
    // a body for each.
    STANDIN_NOT_IMPLEMENTED(put_Content, IStream*)
    STANDIN_NOT_IMPLEMENTED(get_Headers, ICoreWebView2HttpResponseHeaders**)
    STANDIN_NOT_IMPLEMENTED(put_StatusCode, int)
    STANDIN_NOT_IMPLEMENTED(put_ReasonPhrase, LPCWSTR)

    // Reads the whole body, as the runtime does before the page sees it.
    ResponseContent content() const {
        ResponseContent out{m_status, m_reason, m_headers, {}};
        if (!m_content)
            return out;
        LARGE_INTEGER const start{};
        // The stream may stand at its end after being written or read before; without this seek
        // the body could come out short or empty.
        m_content->Seek(start, STREAM_SEEK_SET, nullptr);
        char buffer[16384];
        ULONG read = 0;
        // Read may deliver less than asked and still succeed, so only a failure or a count of zero
        // ends the loop. A body of 20000 bytes typically comes as 16384, then 3616, then 0.
        while (SUCCEEDED(m_content->Read(buffer, sizeof buffer, &read)) && read > 0)
            out.body.append(buffer, read);
        return out;
    }

private:
    // A reference of its own, so the launcher may release the stream once
    // CreateWebResourceResponse has returned. Null when there is no body.
    Ref<IStream> m_content;
    int m_status;
    std::string m_reason;
    std::string m_headers;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    static constexpr char const* INTERFACE = "ICoreWebView2Environment";
    explicit Environment(std::wstring user_data_folder)
        : Object(IID_ICoreWebView2Environment), m_user_data_folder(std::move(user_data_folder)) {}

    // Works in two stages: the arguments are checked and the call returns, then the controller is
    // made and handed over from the message loop, unless the test holds the "controller" step.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        record(INTERFACE, "CreateCoreWebView2Controller", {{"parent_is_window", IsWindow(parent) != FALSE}});
        if (!IsWindow(parent) || !handler)
            return E_INVALIDARG;
        // The user closes the window (WM_CLOSE to the web view's parent), at any time from now on.
        on_command("close", [parent](json const&) {
            return json{{"posted", PostMessageW(parent, WM_CLOSE, 0, 0) != FALSE}};
        });
        // The captured Ref keeps the handler alive after this call returns. The close command is
        // registered first, so the driver can close the window even while this completion is held.
        complete_unless_held("controller", [parent, completed = Ref(handler)] {
            ICoreWebView2Controller* controller = make_controller(parent);
            completed->Invoke(S_OK, controller);
            // Gives up the creator's reference; a handler that wants to keep the controller must
            // take its own during Invoke.
            controller->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        record(INTERFACE, "CreateWebResourceResponse",
               {{"status", status}, {"reason", to_utf8(reason)}, {"headers", to_utf8(headers)}});
        if (!response)
            return E_POINTER;
        *response = new Response(content, status, to_utf8(reason), to_utf8(headers));
        // The new object's initial reference passes to the caller.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        record(INTERFACE, "get_BrowserVersionString");
        return copy_string(BROWSER_VERSION, version);
    }
    STANDIN_NOT_IMPLEMENTED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                            EventRegistrationToken*)
    STANDIN_NOT_IMPLEMENTED(remove_NewBrowserVersionAvailable, EventRegistrationToken)

private:
    std::wstring m_user_data_folder;
};

// What the launcher asked for in the environment's options, as the runtime reads them.
json read_options(ICoreWebView2EnvironmentOptions* options) {
    // Null options become a JSON null, which the record keeps distinct from an options object
    // whose fields are null.
    if (!options)
        return nullptr;
    // A string the options hand out, or null when the getter fails.
    auto string_of = [](auto getter) {
        LPWSTR text = nullptr;
        HRESULT const result = getter(&text);
        json value = SUCCEEDED(result) ? json(to_utf8(text)) : json(nullptr);
        // CoTaskMemFree accepts null, so a getter that fails and leaves `text` unset needs no
        // branch of its own.
        CoTaskMemFree(text);
        return value;
    };
    json read = json::object();
    read["additional_browser_arguments"] =
        string_of([&](LPWSTR* text) { return options->get_AdditionalBrowserArguments(text); });
    read["language"] = string_of([&](LPWSTR* text) { return options->get_Language(text); });
    read["target_compatible_browser_version"] =
        string_of([&](LPWSTR* text) { return options->get_TargetCompatibleBrowserVersion(text); });
    BOOL single_sign_on = FALSE;
    options->get_AllowSingleSignOnUsingOSPrimaryAccount(&single_sign_on);
    read["allow_single_sign_on"] = single_sign_on != FALSE;

    json schemes = json::array();
    // Custom schemes are offered by a later options interface. Options without it are no error:
    // the list in the record is just empty.
    ICoreWebView2EnvironmentOptions4* with_schemes = nullptr;
    if (SUCCEEDED(
            options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4, reinterpret_cast<void**>(&with_schemes)))) {
        UINT32 count = 0;
        ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
        if (SUCCEEDED(with_schemes->GetCustomSchemeRegistrations(&count, &registrations))) {
            for (UINT32 i = 0; i < count; ++i) {
                ICoreWebView2CustomSchemeRegistration* scheme = registrations[i];
                BOOL secure = FALSE;
                BOOL authority = FALSE;
                scheme->get_TreatAsSecure(&secure);
                scheme->get_HasAuthorityComponent(&authority);
                UINT32 origin_count = 0;
                LPWSTR* origins = nullptr;
                json allowed = json::array();
                // The caller owns both the strings and the array that holds them, so each string
                // is freed in the loop and the array after it.
                if (SUCCEEDED(scheme->GetAllowedOrigins(&origin_count, &origins))) {
                    for (UINT32 j = 0; j < origin_count; ++j) {
                        allowed.push_back(to_utf8(origins[j]));
                        CoTaskMemFree(origins[j]);
                    }
                    CoTaskMemFree(origins);
                }
                schemes.push_back({{"name", string_of([&](LPWSTR* text) { return scheme->get_SchemeName(text); })},
                                   {"treat_as_secure", secure != FALSE},
                                   {"has_authority_component", authority != FALSE},
                                   {"allowed_origins", allowed}});
                // Each registration in the array comes with a reference for the caller, to be
                // released before the array itself is freed.
                scheme->Release();
            }
            CoTaskMemFree(registrations);
        }
        with_schemes->Release();
    }
    read["custom_schemes"] = schemes;
    return read;
}

} // namespace

ICoreWebView2Environment* make_environment(std::wstring user_data_folder) {
    return new Environment(std::move(user_data_folder));
}

// Asks for the private id, copies the content out and drops the reference QueryInterface took. On
// false, `content` is left as it was.
bool read_response(ICoreWebView2WebResourceResponse* response, ResponseContent& content) {
    Response* own = nullptr;
    if (!response || FAILED(response->QueryInterface(IID_STANDIN_RESPONSE, reinterpret_cast<void**>(&own))))
        return false;
    content = own->content();
    own->Release();
    return true;
}

} // namespace standin

using namespace standin;

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    // Both exports start the channel before they record anything, so the launcher may call either
    // one first.
    start_channel();
    record("WebView2Loader", "GetAvailableCoreWebView2BrowserVersionString",
           {{"browser_folder", browser_folder ? json(to_utf8(browser_folder)) : json(nullptr)}});
    if (!version)
        return E_POINTER;
    return copy_string(BROWSER_VERSION, version);
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    start_channel();
    std::wstring const data = user_data_folder ? user_data_folder : L"";
    // Looked up before the record is written, so it tells whether the folder was there at the time
    // of the call. INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would
    // report a missing folder as present: 0xFFFFFFFF & 0x10 is not zero.
    DWORD const attributes = GetFileAttributesW(data.c_str());
    record("WebView2Loader", "CreateCoreWebView2EnvironmentWithOptions",
           {{"browser_folder", browser_folder ? json(to_utf8(browser_folder)) : json(nullptr)},
            {"user_data_folder", to_utf8(data.c_str())},
            {"user_data_folder_exists",
             attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0},
            {"options", read_options(options)}});
    if (!handler)
        return E_POINTER;
    // The task owns what it needs, a copy of the folder and a reference to the handler, because
    // the launcher's pointers need only last until this call returns. The options are read above,
    // during the call, for the same reason.
    post_to_ui([data, completed = Ref(handler)] {
        ICoreWebView2Environment* environment = make_environment(data);
        completed->Invoke(S_OK, environment);
        environment->Release();
    });
    return S_OK;
}

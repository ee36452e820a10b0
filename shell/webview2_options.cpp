/*
 * Holds the settings the WebView2 environment is created from and answers the runtime's questions
 * about them through COM. launcher_environment_options builds an options object and gives it one
 * scheme registration; the runtime then reaches the getters through QueryInterface. Setters store
 * into plain members without checking what a value means, and getters copy those members out.
 * Strings and arrays go out in CoTaskMemAlloc memory that the caller frees, and interface pointers
 * go out with a reference that the caller releases. The options object keeps its own array of
 * registrations, holding one reference to each until the list is replaced or the object is
 * destroyed.
 */
#include "shell/webview2_options.h"

#include "platform/utf16.h"
#include "shell/page_files.h"
#include "shell/window_win32.h"

namespace shell::webview2 {

namespace {

// The app's scheme, as the environment is told about it.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, IID_ICoreWebView2CustomSchemeRegistration)) {
            *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
            // The pointer handed out carries a reference of its own, which the caller gives back
            // with Release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        return copy_string(platform::to_utf16(APP_SCHEME), name);
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
        *secure = TRUE;
        return S_OK;
    }
    // The registration is fixed: its answers are constants, so the setters refuse instead of
    // pretending to store a value.
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    // Hands out an array of one string. The array and the string are separate allocations, and the
    // caller frees both. The count is written only once both exist.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
        if (!*origins)
            return E_OUTOFMEMORY;
        if (HRESULT const copied = copy_string(platform::to_utf16(APP_ORIGIN), *origins); FAILED(copied)) {
            // The array was allocated before the string failed, so it is freed here and the caller
            // is left with null rather than an array without a usable entry.
            CoTaskMemFree(*origins);
            *origins = nullptr;
            return copied;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
        *authority = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

// Shared by the getters of plain values. T is deduced from both arguments, so a member whose type
// differs from the property's does not compile.
template <class T> HRESULT get_value(T const& value, T* out) {
    if (!out)
        return E_POINTER;
    *out = value;
    return S_OK;
}

} // namespace

// The size counts characters, so one is added for the terminator and the sum is scaled to bytes: a
// text of 3 characters takes (3 + 1) * 2 = 8 bytes with Windows' two-byte wchar_t. An empty text
// still gives an allocated string holding just the terminator, not null.
HRESULT copy_string(std::wstring const& text, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out)
        return E_OUTOFMEMORY;
    // wstring::copy writes no terminator, hence the line after it.
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// Every channel, and the one the SDK keeps for itself (the bit after Canary), as the SDK's
// options answer before anyone narrows them.
EnvironmentOptions::EnvironmentOptions()
    : m_release_channels(static_cast<COREWEBVIEW2_RELEASE_CHANNELS>(
          COREWEBVIEW2_RELEASE_CHANNELS_STABLE | COREWEBVIEW2_RELEASE_CHANNELS_BETA |
          COREWEBVIEW2_RELEASE_CHANNELS_DEV | COREWEBVIEW2_RELEASE_CHANNELS_CANARY | (1 << 4))) {
    // The SDK's options name the runtime version its header was made for from the start.
    put(m_target_compatible_browser_version, WEBVIEW2_TARGET_VERSION);
}

// Reached through the last Release, which deletes the object; the registrations lose the
// references held here.
EnvironmentOptions::~EnvironmentOptions() {
    release_registrations();
}

// Each options interface is a separate base with its own vtable pointer, so the casts matter: they
// move the address to the right base before it becomes a void pointer. IUnknown is answered with
// the same base each time, because COM compares IUnknown pointers to tell whether two interfaces
// belong to one object.
HRESULT STDMETHODCALLTYPE EnvironmentOptions::QueryInterface(REFIID wanted, void** object) {
    if (!object)
        return E_POINTER;
    if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions))
        *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions2))
        *object = static_cast<ICoreWebView2EnvironmentOptions2*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions3))
        *object = static_cast<ICoreWebView2EnvironmentOptions3*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions4))
        *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions5))
        *object = static_cast<ICoreWebView2EnvironmentOptions5*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions6))
        *object = static_cast<ICoreWebView2EnvironmentOptions6*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions7))
        *object = static_cast<ICoreWebView2EnvironmentOptions7*>(this);
    else if (IsEqualIID(wanted, IID_ICoreWebView2EnvironmentOptions8))
        *object = static_cast<ICoreWebView2EnvironmentOptions8*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One count serves all the bases, so a reference taken through one interface keeps the whole
    // object alive.
    AddRef();
    return S_OK;
}

// An unset property succeeds with null, while one set to L"" gives an allocated empty string, so
// the caller can tell the two apart.
HRESULT EnvironmentOptions::get(Text const& text, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    if (!text.set) {
        *out = nullptr;
        return S_OK;
    }
    return copy_string(text.value, out);
}

// Passing null returns the property to unset. The text is copied, so the caller's buffer need not
// outlive the call.
HRESULT EnvironmentOptions::put(Text& text, LPCWSTR value) {
    text.set = value != nullptr;
    // A wstring must not be built from a null pointer, so null becomes an empty text and the flag
    // alone records the difference.
    text.value = value ? value : L"";
    return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) {
    return get(m_additional_browser_arguments, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
    return put(m_additional_browser_arguments, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_Language(LPWSTR* value) {
    return get(m_language, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_Language(LPCWSTR value) {
    return put(m_language, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
    return get(m_target_compatible_browser_version, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
    return put(m_target_compatible_browser_version, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) {
    return get_value(m_allow_single_sign_on, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) {
    m_allow_single_sign_on = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_ExclusiveUserDataFolderAccess(BOOL* value) {
    return get_value(m_exclusive_user_data_folder_access, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_ExclusiveUserDataFolderAccess(BOOL value) {
    m_exclusive_user_data_folder_access = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_IsCustomCrashReportingEnabled(BOOL* value) {
    return get_value(m_custom_crash_reporting, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_IsCustomCrashReportingEnabled(BOOL value) {
    m_custom_crash_reporting = value;
    return S_OK;
}

// Both outputs are cleared before anything can fail, and the count is written last, so a failed
// allocation leaves the caller with zero and null.
HRESULT STDMETHODCALLTYPE
EnvironmentOptions::GetCustomSchemeRegistrations(UINT32* count, ICoreWebView2CustomSchemeRegistration*** out) {
    if (!count || !out)
        return E_POINTER;
    *count = 0;
    *out = nullptr;
    // Having no registrations is a success with a null array; nothing is allocated for the caller
    // to free.
    if (m_registration_count == 0)
        return S_OK;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * m_registration_count));
    if (!*out)
        return E_OUTOFMEMORY;
    // The caller gets a reference of its own to each, and frees the array.
    for (UINT32 i = 0; i < m_registration_count; ++i) {
        (*out)[i] = m_registrations[i];
        (*out)[i]->AddRef();
    }
    *count = m_registration_count;
    return S_OK;
}

// Replaces the whole list. The arguments are checked first, so a refused call leaves the old list
// in place; after that the old one is gone, and a failed allocation leaves the list empty. A count
// of zero just clears it.
HRESULT STDMETHODCALLTYPE EnvironmentOptions::SetCustomSchemeRegistrations(UINT32 count,
                                                                           ICoreWebView2CustomSchemeRegistration** in) {
    if (count > 0 && !in)
        return E_POINTER;
    release_registrations();
    if (count == 0)
        return S_OK;
    m_registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * count));
    if (!m_registrations)
        return E_OUTOFMEMORY;
    for (UINT32 i = 0; i < count; ++i) {
        m_registrations[i] = in[i];
        // The array itself stays the caller's; only the pointers are copied, each with a reference
        // added here.
        m_registrations[i]->AddRef();
    }
    // Set once the array is filled, since release_registrations and GetCustomSchemeRegistrations
    // trust that this many entries are valid.
    m_registration_count = count;
    return S_OK;
}

// Works on an empty list too, as CoTaskMemFree accepts null. Resetting both members lets the
// destructor or another call follow without releasing anything twice.
void EnvironmentOptions::release_registrations() {
    for (UINT32 i = 0; i < m_registration_count; ++i)
        m_registrations[i]->Release();
    CoTaskMemFree(m_registrations);
    m_registrations = nullptr;
    m_registration_count = 0;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_EnableTrackingPrevention(BOOL* value) {
    return get_value(m_tracking_prevention, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_EnableTrackingPrevention(BOOL value) {
    m_tracking_prevention = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_AreBrowserExtensionsEnabled(BOOL* value) {
    return get_value(m_browser_extensions, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_AreBrowserExtensionsEnabled(BOOL value) {
    m_browser_extensions = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND* value) {
    return get_value(m_channel_search_kind, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND value) {
    m_channel_search_kind = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS* value) {
    return get_value(m_release_channels, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS value) {
    m_release_channels = value;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE* value) {
    return get_value(m_scroll_bar_style, value);
}
HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE value) {
    m_scroll_bar_style = value;
    return S_OK;
}

// New objects start with one reference, which reset takes over without adding another. The
// registration goes from 1 to 2 when the options store it and back to 1 when the local pointer
// goes, so from then on the options alone keep it alive. The caller receives the only reference to
// the options.
ComPtr<EnvironmentOptions> launcher_environment_options() {
    ComPtr<EnvironmentOptions> options;
    options.reset(new EnvironmentOptions);
    ComPtr<ICoreWebView2CustomSchemeRegistration> scheme;
    scheme.reset(new SchemeRegistration);
    // A local array is enough, because the options copy its entries into their own.
    ICoreWebView2CustomSchemeRegistration* registrations[] = {scheme.get()};
    options->SetCustomSchemeRegistrations(1, registrations);
    return options;
}

} // namespace shell::webview2

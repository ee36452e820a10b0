#pragma once

#include "shell/webview2_com.h"

// The environment options the launcher hands to WebView2. The SDK's own options class needs WRL,
// which MinGW lacks; this one answers as that class does, so the runtime reads from it what it
// would read from the SDK's: every options interface through QueryInterface, the SDK's default
// for every property the launcher does not set, and null for a string nobody set.
namespace shell::webview2 {

class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions2,
                                                  ICoreWebView2EnvironmentOptions3, ICoreWebView2EnvironmentOptions4,
                                                  ICoreWebView2EnvironmentOptions5, ICoreWebView2EnvironmentOptions6,
                                                  ICoreWebView2EnvironmentOptions7, ICoreWebView2EnvironmentOptions8> {
public:
    EnvironmentOptions();
    ~EnvironmentOptions() override;
    EnvironmentOptions(EnvironmentOptions const&) = delete;
    EnvironmentOptions& operator=(EnvironmentOptions const&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override;

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_ExclusiveUserDataFolderAccess(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_ExclusiveUserDataFolderAccess(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_IsCustomCrashReportingEnabled(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_IsCustomCrashReportingEnabled(BOOL value) override;
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                           ICoreWebView2CustomSchemeRegistration*** out) override;
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                           ICoreWebView2CustomSchemeRegistration** in) override;
    HRESULT STDMETHODCALLTYPE get_EnableTrackingPrevention(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_EnableTrackingPrevention(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_AreBrowserExtensionsEnabled(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_AreBrowserExtensionsEnabled(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND* value) override;
    HRESULT STDMETHODCALLTYPE put_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND value) override;
    HRESULT STDMETHODCALLTYPE get_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS* value) override;
    HRESULT STDMETHODCALLTYPE put_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS value) override;
    HRESULT STDMETHODCALLTYPE get_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE* value) override;
    HRESULT STDMETHODCALLTYPE put_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE value) override;

private:
    // A string property: unset (null) until someone sets it.
    struct Text {
        bool set = false;
        std::wstring value;
    };
    static HRESULT get(Text const& text, LPWSTR* out);
    static HRESULT put(Text& text, LPCWSTR value);
    void release_registrations();

    Text m_additional_browser_arguments;
    Text m_language;
    Text m_target_compatible_browser_version;
    BOOL m_allow_single_sign_on = FALSE;
    BOOL m_exclusive_user_data_folder_access = FALSE;
    BOOL m_custom_crash_reporting = FALSE;
    BOOL m_tracking_prevention = TRUE;
    BOOL m_browser_extensions = FALSE;
    COREWEBVIEW2_CHANNEL_SEARCH_KIND m_channel_search_kind = COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
    COREWEBVIEW2_RELEASE_CHANNELS m_release_channels;
    COREWEBVIEW2_SCROLLBAR_STYLE m_scroll_bar_style = COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT;
    ICoreWebView2CustomSchemeRegistration** m_registrations = nullptr;
    UINT32 m_registration_count = 0;
};

// The options the launcher's environment is created with: the SDK's defaults, the runtime
// version the SDK targets, and the app's scheme registered (secure, with an authority, so that
// "app://localhost" is an origin and its module script and crypto.getRandomValues work).
ComPtr<EnvironmentOptions> launcher_environment_options();

} // namespace shell::webview2

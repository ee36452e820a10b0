// The environment options the launcher hands to WebView2, asked as the runtime asks them: through
// QueryInterface for each options interface of the SDK, and each property read back.
#include "shell/webview2_options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::webview2::ComPtr;

// A string the options handed out, freed as the runtime frees it.
std::wstring take(LPWSTR text) {
    std::wstring copy = text ? text : L"(null)";
    CoTaskMemFree(text);
    return copy;
}

TEST(EnvironmentOptions, AnswersEveryOptionsInterfaceAsOneObject) {
    auto const options = shell::webview2::launcher_environment_options();
    IID const* const interfaces[] = {
        &IID_ICoreWebView2EnvironmentOptions,  &IID_ICoreWebView2EnvironmentOptions2,
        &IID_ICoreWebView2EnvironmentOptions3, &IID_ICoreWebView2EnvironmentOptions4,
        &IID_ICoreWebView2EnvironmentOptions5, &IID_ICoreWebView2EnvironmentOptions6,
        &IID_ICoreWebView2EnvironmentOptions7, &IID_ICoreWebView2EnvironmentOptions8,
    };
    ComPtr<IUnknown> identity;
    ASSERT_EQ(options->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.put())), S_OK);
    for (std::size_t i = 0; i < std::size(interfaces); ++i) {
        SCOPED_TRACE(i + 1);
        ComPtr<IUnknown> asked;
        ASSERT_EQ(options->QueryInterface(*interfaces[i], reinterpret_cast<void**>(asked.put())), S_OK);
        ASSERT_TRUE(asked);
        // COM's identity rule: every interface leads back to the same IUnknown.
        ComPtr<IUnknown> back;
        ASSERT_EQ(asked->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(back.put())), S_OK);
        EXPECT_EQ(back.get(), identity.get());
    }
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(options->QueryInterface(IID_ICoreWebView2Settings, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
}

// The runtime takes an empty string for a value that was set: an empty language is not the
// system's, and empty browser arguments are not no arguments to every runtime.
TEST(EnvironmentOptions, AnswersNullForStringsNobodySetAndTheSdksDefaultsOtherwise) {
    auto const options = shell::webview2::launcher_environment_options();
    LPWSTR text = nullptr;
    ASSERT_EQ(options->get_AdditionalBrowserArguments(&text), S_OK);
    EXPECT_EQ(take(text), L"(null)");
    ASSERT_EQ(options->get_Language(&text), S_OK);
    EXPECT_EQ(take(text), L"(null)");
    ASSERT_EQ(options->get_TargetCompatibleBrowserVersion(&text), S_OK);
    EXPECT_EQ(take(text), WEBVIEW2_TARGET_VERSION);

    BOOL flag = -1;
    ASSERT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&flag), S_OK);
    EXPECT_EQ(flag, FALSE);
    ASSERT_EQ(options->get_ExclusiveUserDataFolderAccess(&flag), S_OK);
    EXPECT_EQ(flag, FALSE);
    ASSERT_EQ(options->get_IsCustomCrashReportingEnabled(&flag), S_OK);
    EXPECT_EQ(flag, FALSE);
    ASSERT_EQ(options->get_EnableTrackingPrevention(&flag), S_OK);
    EXPECT_EQ(flag, TRUE);
    ASSERT_EQ(options->get_AreBrowserExtensionsEnabled(&flag), S_OK);
    EXPECT_EQ(flag, FALSE);
    COREWEBVIEW2_CHANNEL_SEARCH_KIND search{};
    ASSERT_EQ(options->get_ChannelSearchKind(&search), S_OK);
    EXPECT_EQ(search, COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE);
    COREWEBVIEW2_SCROLLBAR_STYLE scroll_bars{};
    ASSERT_EQ(options->get_ScrollBarStyle(&scroll_bars), S_OK);
    EXPECT_EQ(scroll_bars, COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT);
    COREWEBVIEW2_RELEASE_CHANNELS channels{};
    ASSERT_EQ(options->get_ReleaseChannels(&channels), S_OK);
    EXPECT_NE(channels & COREWEBVIEW2_RELEASE_CHANNELS_STABLE, 0);
    EXPECT_NE(channels & COREWEBVIEW2_RELEASE_CHANNELS_CANARY, 0);

    // What is set reads back; set to null it is null again.
    ASSERT_EQ(options->put_Language(L"en-GB"), S_OK);
    ASSERT_EQ(options->get_Language(&text), S_OK);
    EXPECT_EQ(take(text), L"en-GB");
    ASSERT_EQ(options->put_Language(nullptr), S_OK);
    ASSERT_EQ(options->get_Language(&text), S_OK);
    EXPECT_EQ(take(text), L"(null)");
}

TEST(EnvironmentOptions, RegisterTheAppsSchemeAsASecureOriginWithAnAuthority) {
    auto const options = shell::webview2::launcher_environment_options();
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    ASSERT_EQ(options->GetCustomSchemeRegistrations(&count, &registrations), S_OK);
    ASSERT_EQ(count, 1u);
    ComPtr<ICoreWebView2CustomSchemeRegistration> scheme;
    scheme.reset(registrations[0]); // the caller's reference
    CoTaskMemFree(registrations);

    LPWSTR text = nullptr;
    ASSERT_EQ(scheme->get_SchemeName(&text), S_OK);
    EXPECT_EQ(take(text), L"app");
    BOOL flag = FALSE;
    ASSERT_EQ(scheme->get_TreatAsSecure(&flag), S_OK);
    EXPECT_EQ(flag, TRUE);
    ASSERT_EQ(scheme->get_HasAuthorityComponent(&flag), S_OK);
    EXPECT_EQ(flag, TRUE);
    UINT32 origin_count = 0;
    LPWSTR* origins = nullptr;
    ASSERT_EQ(scheme->GetAllowedOrigins(&origin_count, &origins), S_OK);
    ASSERT_EQ(origin_count, 1u);
    EXPECT_EQ(take(origins[0]), L"app://localhost");
    CoTaskMemFree(origins);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The web view's rules through an engine made for the test, on every build: what each backend
// would otherwise have to get right on its own.
#include "shell/app.h"
#include "shell/web_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The clock the hand-off is paced by; each test sets it.
std::chrono::steady_clock::time_point g_now{std::chrono::hours{1000}};
std::chrono::steady_clock::time_point test_now() {
    return g_now;
}

// Records every primitive the web view asks of it, in order, and keeps posted tasks until the
// test runs them, as an event loop would after the engine's handler returned.
class FakeEngine final : public shell::WebEngine {
public:
    explicit FakeEngine(std::vector<std::string>& calls) : m_calls(calls) {}

    void post(shell::MainTask task) override {
        std::lock_guard lock(m_posted_mutex);
        m_posted.push_back({0ms, std::move(task)});
    }
    void post_after(std::chrono::milliseconds delay, shell::MainTask task) override {
        std::lock_guard lock(m_posted_mutex);
        m_posted.push_back({delay, std::move(task)});
    }
    void evaluate(std::string const& script) override { m_calls.push_back("evaluate " + script); }
    void navigate(std::string const& uri) override { m_calls.push_back("navigate " + uri); }
    Result<void> add_document_script(std::string const& script) override {
        m_calls.push_back("script " + script);
        if (fail_scripts)
            return Error{"the page's scripts could not be added: refused"};
        return {};
    }
    Result<void> serve_app_origin() override {
        m_calls.push_back("serve");
        return {};
    }
    std::string message_transport() const override { return "function () { return window.fakeTransport; }"; }
    Result<void> open_outside(std::string const& uri) override {
        m_calls.push_back("open " + uri);
        return {};
    }
    void close() override { m_calls.push_back("close"); }

    // The delays of the tasks posted so far, and then runs them all.
    std::vector<std::chrono::milliseconds> run_posted() {
        std::vector<std::pair<std::chrono::milliseconds, shell::MainTask>> posted;
        {
            std::lock_guard lock(m_posted_mutex);
            posted = std::exchange(m_posted, {});
        }
        std::vector<std::chrono::milliseconds> delays;
        for (auto& [delay, task] : posted) {
            delays.push_back(delay);
            task();
        }
        return delays;
    }

    bool fail_scripts = false;

private:
    std::vector<std::string>& m_calls;
    std::mutex m_posted_mutex;
    std::vector<std::pair<std::chrono::milliseconds, shell::MainTask>> m_posted;
};

shell::Command const NO_COMMANDS[1] = {};

// A bridge with no commands and the calls of the engine the view is made with.
class WebViewCreation : public ::testing::Test {
protected:
    // Makes the view on a FakeEngine that refuses document scripts when `fail_scripts` is set.
    Result<std::unique_ptr<shell::WebView>> create(bool fail_scripts = false) {
        return shell::WebView::create_with(
            [this, fail_scripts](shell::WebEngineEvents& reporter) -> Result<std::unique_ptr<shell::WebEngine>> {
                events = &reporter;
                auto fake = std::make_unique<FakeEngine>(calls);
                fake->fail_scripts = fail_scripts;
                engine = fake.get();
                return std::unique_ptr<shell::WebEngine>(std::move(fake));
            },
            shell::embedded_page_files(), bridge, test_now);
    }

    common::Runtime runtime{1, 1};
    shell::Bridge bridge{"c0ffee", std::span<shell::Command const>{NO_COMMANDS, 0}, runtime,
                         [] { return Result<std::filesystem::path>{std::filesystem::path{"/nonexistent"}}; }};
    std::vector<std::string> calls;
    shell::WebEngineEvents* events = nullptr;
    FakeEngine* engine = nullptr;
};

// A view made and in place, with the calls of its creation cleared.
class WebViewCore : public WebViewCreation {
protected:
    void SetUp() override {
        g_now = std::chrono::steady_clock::time_point{std::chrono::hours{1000}};
        auto made = create();
        ASSERT_TRUE(made.has_value()) << made.error();
        view = std::move(*made);
        calls.clear();
    }

    std::unique_ptr<shell::WebView> view;
};

// The entry document's module script runs the moment it arrives; the bridge must already be in
// every document by then, and the page files offered before the first request.
TEST_F(WebViewCreation, RegistersBothScriptsThenServesThePageThenNavigates) {
    auto view = create();
    ASSERT_TRUE(view.has_value()) << view.error();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "script " + bridge.page_script("function () { return window.fakeTransport; }"));
    EXPECT_EQ(calls[1], "script " + shell::link_click_script());
    EXPECT_EQ(calls[2], "serve");
    EXPECT_EQ(calls[3], "navigate app://localhost/index.html");
}

TEST_F(WebViewCreation, FailsWithTheEnginesTextAndLoadsNothingWhenAScriptIsRefused) {
    auto view = create(/*fail_scripts=*/true);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), "the page's scripts could not be added: refused");
    for (auto const& call : calls)
        EXPECT_THAT(call, ::testing::Not(HasSubstr("navigate")));
}

TEST_F(WebViewCore, AnswersPageRequestsWithTheFileItsTypeOrTheEntryDocument) {
    struct Case {
        std::string_view uri;
        int status;
        std::string_view content_type;
        std::string_view body_holds;
    };
    Case const cases[] = {
        {"app://localhost/", 200, "text/html", "<title>bridge test page</title>"},
        {"app://localhost/index.html", 200, "text/html", "<title>bridge test page</title>"},
        {"app://localhost/settings/", 200, "text/html", "<title>bridge test page</title>"},
        {"app://localhost/assets/test.js", 200, "text/javascript", "window.__TIDEWELL_BRIDGE__"},
        {"app://localhost/assets/missing.js", 200, "text/html", "<title>bridge test page</title>"},
        {"https://example.com/index.html", 404, "", ""},
        {"app://localhost.example/index.html", 404, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        auto const answer = events->resource_requested(c.uri);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.content_type, c.content_type);
        EXPECT_THAT(answer.body, HasSubstr(std::string{c.body_holds}));
        EXPECT_EQ(answer.reason, c.status == 200 ? "OK" : "Not Found");
    }
}

TEST(PageAnswer, IsAServerErrorForAFileThatDoesNotDecompress) {
    static unsigned char const garbage[] = {0xff, 0xff, 0xff, 0xff};
    shell::PageFile const files[] = {{"index.html", "text/html", garbage, 100}};
    auto const answer = shell::answer_page_request(files, "app://localhost/index.html");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.reason, "Internal Server Error");
    EXPECT_TRUE(answer.body.empty());
}

// Off-origin navigation would put a page of the web into the window, with the desktop's rights
// to open links; a second window would be a page the bridge does not serve.
TEST_F(WebViewCore, KeepsTheAppsDocumentsAndSendsWebMailAndPhoneAddressesOutside) {
    using shell::NavigationKind;
    using shell::NavigationVerdict;
    struct Case {
        std::string_view uri;
        NavigationKind kind;
        NavigationVerdict verdict;
        bool opened;
    };
    Case const cases[] = {
        {"app://localhost/index.html", NavigationKind::TopLevel, NavigationVerdict::Allow, false},
        {"app://localhost/other#part", NavigationKind::TopLevel, NavigationVerdict::Allow, false},
        {"https://emberhold.example/news", NavigationKind::TopLevel, NavigationVerdict::Cancel, true},
        {"http://127.0.0.1:9/", NavigationKind::TopLevel, NavigationVerdict::Cancel, true},
        {"mailto:help@fernhollow.example", NavigationKind::TopLevel, NavigationVerdict::Cancel, true},
        {"file:///C:/Windows/win.ini", NavigationKind::TopLevel, NavigationVerdict::Cancel, false},
        {"app://localhost.example/", NavigationKind::TopLevel, NavigationVerdict::Cancel, false},
        {"about:blank", NavigationKind::TopLevel, NavigationVerdict::Cancel, false},
        {"app://localhost/index.html", NavigationKind::NewWindow, NavigationVerdict::Cancel, false},
        {"https://emberhold.example/news", NavigationKind::NewWindow, NavigationVerdict::Cancel, true},
        {"tel:+441234", NavigationKind::NewWindow, NavigationVerdict::Cancel, true},
        {"javascript:alert(1)", NavigationKind::NewWindow, NavigationVerdict::Cancel, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        calls.clear();
        EXPECT_EQ(events->navigation_starting(c.uri, c.kind), c.verdict);
        // Nothing is opened inside the engine's handler ...
        EXPECT_TRUE(calls.empty());
        engine->run_posted();
        // ... but once it has returned.
        if (c.opened)
            EXPECT_THAT(calls, ElementsAre("open " + std::string{c.uri}));
        else
            EXPECT_TRUE(calls.empty());
    }
}

TEST_F(WebViewCore, BlocksTheBrowserKeysAndPassesEveryOtherKeyToThePage) {
    using shell::BrowserKey;
    using shell::KeyVerdict;
    struct Case {
        BrowserKey key;
        KeyVerdict verdict;
    };
    Case const cases[] = {
        {BrowserKey::Reload, KeyVerdict::Block},  {BrowserKey::Back, KeyVerdict::Block},
        {BrowserKey::Forward, KeyVerdict::Block}, {BrowserKey::Find, KeyVerdict::Block},
        {BrowserKey::Print, KeyVerdict::Block},   {BrowserKey::Zoom, KeyVerdict::Block},
        {BrowserKey::Other, KeyVerdict::PassOn},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        EXPECT_EQ(events->key_pressed(c.key), c.verdict);
    }
}

TEST(WebViewPolicy, OffersNoMenuNoStatusBarAndDeveloperToolsOnlyInDebugBuilds) {
    auto const policy = shell::web_view_policy();
    EXPECT_FALSE(policy.context_menu);
    EXPECT_FALSE(policy.status_bar);
#ifdef NDEBUG
    EXPECT_FALSE(policy.developer_tools);
#else
    EXPECT_TRUE(policy.developer_tools);
#endif
}

// A render process that crashed leaves a blank window, one that hangs a frozen one; either way
// the player gets the page back as after a reload.
TEST_F(WebViewCore, BringsThePageBackOnceAfterItsProcessFailed) {
    events->page_committed("app://localhost/index.html");
    events->page_process_failed("the page's render process ended");
    events->page_process_failed("the page's render process stopped responding");
    EXPECT_TRUE(calls.empty());
    engine->run_posted();
    EXPECT_THAT(calls, ElementsAre("navigate app://localhost/index.html"));

    // A later failure brings it back again.
    calls.clear();
    events->page_process_failed("the page's render process ended");
    engine->run_posted();
    EXPECT_THAT(calls, ElementsAre("navigate app://localhost/index.html"));
}

TEST_F(WebViewCore, EndsTheLauncherWithTheFatalStartUpLineWhenTheEngineFails) {
    // The runtime's workers are running: the child starts afresh instead of forking them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(events->engine_failed("the WebView2 browser process ended with exit code 0xC0000005"),
                ::testing::ExitedWithCode(shell::EXIT_START_FAILED),
                "^error while running tidewell launcher application: the WebView2 browser process ended with exit "
                "code 0xC0000005\n$");
}

// The hand-off runs at most once a frame: one asked for within a frame of the last waits for
// the rest of it, one asked for later runs at once.
TEST_F(WebViewCore, PacesHandOffsToOneAFrame) {
    view->wake_main_thread();
    EXPECT_THAT(engine->run_posted(), ElementsAre(0ms));

    g_now += 5ms;
    view->wake_main_thread();
    EXPECT_THAT(engine->run_posted(), ElementsAre(11ms));

    g_now += 16ms;
    view->wake_main_thread();
    EXPECT_THAT(engine->run_posted(), ElementsAre(0ms));
}

TEST_F(WebViewCore, CarriesMessagesOfTheAppsPagesToTheBridgeAndNoOthers) {
    events->page_committed("app://localhost/index.html");
    std::string const call = R"({"cmd":"nothing","callback":1,"error":2,"payload":{},"invokeKey":"c0ffee"})";
    events->page_message("https://example.com/", call);
    EXPECT_TRUE(calls.empty());
    events->page_message("app://localhost/index.html", call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0], HasSubstr("B.fireCallback(2,\"Command nothing not found\")"));
}

} // namespace

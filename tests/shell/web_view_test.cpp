// The bridge in the real web view, under Xvfb: the page's bridge script, the message handler,
// the hand-off to the main thread and script evaluation, end to end.
#include "common/runtime.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/bridge.h"
#include "shell/web_view.h"
#include "support/user_folders.h"
#include "web_view_driving.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>

namespace {

using nlohmann::json;
using shell_test::press_key;
using shell_test::run_until;
using shell_test::the_web_view;
using ::testing::HasSubstr;
using ::testing::Not;

// GTK, GIO and WebKit read the user folders of the run, which the suite's main points into a
// temporary folder before they first look. A fake default handler for web and mail addresses lives
// there, so that opening a link writes the address into a file instead of starting a browser.
class FakeLinkOpener final : public ::testing::Environment {
public:
    void SetUp() override {
        auto const& folders = test_support::folders_of_the_run();
        test_support::write_bytes(
            folders.root() / "data" / "applications" / "fake-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=/bin/sh -c 'echo \"$1\" >> " +
                opened_file().string() +
                "' fake-opener %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
        test_support::write_bytes(folders.root() / "config" / "mimeapps.list",
                                  "[Default Applications]\nx-scheme-handler/https=fake-opener.desktop\n"
                                  "x-scheme-handler/mailto=fake-opener.desktop\n");
    }
    static std::filesystem::path opened_file() { return test_support::folders_of_the_run().root() / "opened.txt"; }
};

[[maybe_unused]] ::testing::Environment* const FAKE_LINK_OPENER =
    ::testing::AddGlobalTestEnvironment(new FakeLinkOpener);

std::string read_opened() {
    return test_support::read_bytes(FakeLinkOpener::opened_file());
}

// What the test page reported through `record`, in arrival order (main thread only).
std::vector<json> g_records;

// Holds `wait_gate` tasks on the blocking pool until the test opens it.
shell_test::Gate g_gate;

shell::Reply record(shell::CommandContext const&, json const& arguments) {
    g_records.push_back(arguments);
    return std::string{"null"};
}

common::Task<shell::Reply> echo_task(shell::CommandContext, json arguments) {
    auto value = shell::decode_string(arguments, "echo_task", "value");
    if (!value)
        co_return Error{std::move(value).error()};
    co_return json(*value).dump();
}

common::Task<shell::Reply> emit_events(shell::CommandContext context, json arguments) {
    auto const count = shell::decode_u32(arguments, "emit_events", "count");
    if (!count)
        co_return Error{count.error()};
    for (std::uint32_t i = 0; i < *count; ++i)
        (void)context.app.emit("download-progress", "{\"downloaded\":" + std::to_string(i) + ",\"total\":0}");
    co_return std::string{"null"};
}

common::Task<shell::Reply> wait_gate(shell::CommandContext context, json) {
    co_await g_gate.pass(context.runtime);
    co_return std::string{"\"gate opened\""};
}

shell::Command const TEST_COMMANDS[] = {
    {"record", shell::RunsOn::MainThread, record, nullptr},
    {"echo_task", shell::RunsOn::Runtime, nullptr, echo_task},
    {"emit_events", shell::RunsOn::Runtime, nullptr, emit_events},
    {"wait_gate", shell::RunsOn::Runtime, nullptr, wait_gate},
};

std::size_t count_records(std::string_view what) {
    return static_cast<std::size_t>(
        std::count_if(g_records.begin(), g_records.end(), [&](json const& r) { return r.value("what", "") == what; }));
}

json const* find_record(std::string_view what, std::size_t nth = 0) {
    for (auto const& r : g_records)
        if (r.value("what", "") == what && nth-- == 0)
            return &r;
    return nullptr;
}

class BridgeInWebView : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(shell::initialize_toolkit().has_value()); }

    void SetUp() override {
        g_records.clear();
        g_gate.close();
        auto window = shell_test::PageWindow::open(TEST_COMMANDS, shell::embedded_page_files());
        ASSERT_TRUE(window.has_value()) << window.error();
        m_window = std::move(*window);
        ASSERT_TRUE(run_until([] { return count_records("loaded") == 1; }));
    }

    void TearDown() override {
        g_gate.open();
        m_window.reset();
    }

    // In a block of its own, so that the scripts of one test may each declare the same names.
    void run_in_page(std::string const& script) { m_window->view().evaluate_script("{" + script + "}"); }

    std::unique_ptr<shell_test::PageWindow> m_window;
};

TEST_F(BridgeInWebView, BridgeIsInPlaceBeforeThePagesModuleScriptRuns) {
    json const& loaded = *find_record("loaded");
    EXPECT_EQ(loaded["href"], "app://localhost/index.html");
    EXPECT_EQ(loaded["bridge"], json({"dropCallback", "fireCallback", "invoke", "storeCallback"}));
    EXPECT_EQ(loaded["events"], "function");
}

TEST_F(BridgeInWebView, EachReplyReachesItsOwnCallbackExactlyOnce) {
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      Promise.all([
        B.invoke("echo_task", { value: "first" }),
        B.invoke("echo_task", { value: "second" }),
        B.invoke("echo_task", {}).then((v) => "resolved " + v, (e) => "rejected " + e),
        B.invoke("LOGIN").then((v) => "resolved " + v, (e) => "rejected " + e),
        B.invoke("plugin:app|version").then((v) => "resolved " + v, (e) => "rejected " + e),
      ]).then((values) => B.invoke("record", { what: "values", values }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("values") == 1; }));
    EXPECT_EQ(
        (*find_record("values"))["values"],
        json({"first", "second",
              "rejected invalid args `value` for command `echo_task`: command echo_task missing required key value",
              "rejected Command LOGIN not found", "rejected Command plugin:app|version not allowed by ACL"}));
    // A second reply to any of those calls would find its callback gone and warn.
    run_in_page(R"JS(window.__TIDEWELL_BRIDGE__.invoke("record", { what: "settled" });)JS");
    ASSERT_TRUE(run_until([] { return count_records("settled") == 1; }));
    EXPECT_EQ(count_records("warn"), 0u);
}

TEST_F(BridgeInWebView, MessageWithAWrongKeyGetsNoReplyAndTheDiagnostic) {
    ::testing::internal::CaptureStderr();
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      const replied = B.storeCallback(() => B.invoke("record", { what: "replied" }));
      window.webkit.messageHandlers.tidewell.postMessage(JSON.stringify({
        cmd: "record", callback: replied, error: replied,
        payload: { what: "ran with a forged key" }, invokeKey: "forged",
      }));
      B.invoke("record", { what: "after" });
    )JS");
    bool const after = run_until([] { return count_records("after") == 1; });
    std::string const diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(after);
    EXPECT_EQ(count_records("ran with a forged key"), 0u);
    EXPECT_EQ(count_records("replied"), 0u);
    EXPECT_THAT(diagnostics, HasSubstr("dropped a call message with the wrong invoke key: expected \""));
    EXPECT_THAT(diagnostics, HasSubstr("\", received \"forged\"\n"));
}

TEST_F(BridgeInWebView, EventsReachTheListenerUntilUnlisten) {
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      const handler = B.storeCallback((event) => B.invoke("record", { what: "event", event }));
      B.invoke("plugin:event|listen", { event: "download-progress", target: { kind: "Any" }, handler })
        .then((id) => { window.listenerId = id; return B.invoke("record", { what: "listening", id }); })
        .then(() => B.invoke("emit_events", { count: 3 }))
        .then(() => B.invoke("record", { what: "emitted" }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("emitted") == 1; }));
    auto const id = (*find_record("listening"))["id"];
    ASSERT_TRUE(id.is_number_unsigned());
    ASSERT_EQ(count_records("event"), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*find_record("event", i))["event"],
                  json({{"event", "download-progress"}, {"payload", {{"downloaded", i}, {"total", 0}}}, {"id", id}}));
    }

    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      window.__TIDEWELL_EVENTS__.dropListener("download-progress", window.listenerId);
      B.invoke("plugin:event|unlisten", { event: "download-progress", eventId: window.listenerId })
        .then((value) => B.invoke("record", { what: "unlistened", value }))
        .then(() => B.invoke("emit_events", { count: 2 }))
        .then(() => B.invoke("record", { what: "emitted again" }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("emitted again") == 1; }));
    EXPECT_EQ((*find_record("unlistened")).contains("value"), true);
    EXPECT_TRUE((*find_record("unlistened"))["value"].is_null());
    EXPECT_EQ(count_records("event"), 3u);
    EXPECT_EQ(count_records("warn"), 0u);
}

TEST_F(BridgeInWebView, BurstOfEventsReachesTheListenerEveryOneInOrderBeforeTheReplyThatFollows) {
    // A download's events come far faster than the page is handed work; handing them over
    // together must neither lose, merge nor reorder any, nor let the command's reply overtake.
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      const seen = [];
      const handler = B.storeCallback((event) => seen.push(event.payload.downloaded));
      B.invoke("plugin:event|listen", { event: "download-progress", target: { kind: "Any" }, handler })
        .then(() => B.invoke("emit_events", { count: 2000 }))
        .then(() => B.invoke("record", { what: "burst", seen }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("burst") == 1; }));
    auto const& seen = (*find_record("burst"))["seen"];
    ASSERT_EQ(seen.size(), 2000u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i) << "event " << i;
}

TEST_F(BridgeInWebView, ReplyAfterAReloadIsDroppedQuietly) {
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      B.invoke("wait_gate").then((v) => B.invoke("record", { what: "late reply resolved", v }),
                                 (e) => B.invoke("record", { what: "late reply rejected", e }));
      B.invoke("record", { what: "waiting" });
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("waiting") == 1; }));
    run_in_page("window.location.reload();");
    ASSERT_TRUE(run_until([] { return count_records("loaded") == 2; }));
    g_gate.open();
    // The old page's callback is gone: the reply finds nothing and warns in the console.
    ASSERT_TRUE(run_until([] { return count_records("warn") == 1; }));
    EXPECT_THAT((*find_record("warn"))["text"].get<std::string>(), HasSubstr("Couldn't find callback id"));
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      B.invoke("echo_task", { value: "still working" }).then((v) => B.invoke("record", { what: "after reload", v }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("after reload") == 1; }));
    EXPECT_EQ((*find_record("after reload"))["v"], "still working");
    EXPECT_EQ(count_records("late reply resolved"), 0u);
    EXPECT_EQ(count_records("late reply rejected"), 0u);
}

// A right-click once offered Reload, and a reload during a download started a second one into
// the same archive: the web view shows no menu of its own, and its reload and history keys never
// reach it or the page.
TEST_F(BridgeInWebView, PageCannotBeReloadedOrLeftByMenuOrKeys) {
    WebKitWebView* view = the_web_view();
    ASSERT_NE(view, nullptr);
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
    click->button.button = 3;
    auto* hit = static_cast<WebKitHitTestResult*>(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, nullptr));
    gboolean menu_suppressed = FALSE;
    g_signal_emit_by_name(view, "context-menu", menu, click, hit, &menu_suppressed);
    EXPECT_TRUE(menu_suppressed);
    g_object_unref(hit);
    gdk_event_free(click);
    g_object_unref(menu);

    run_in_page(R"JS(
      document.addEventListener("keydown", (e) =>
        window.__TIDEWELL_BRIDGE__.invoke("record", { what: "key", key: e.key, ctrl: e.ctrlKey }));
    )JS");
    struct Case {
        char const* label;
        guint keyval;
        GdkModifierType state;
    };
    auto const ctrl = GDK_CONTROL_MASK;
    auto const ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    Case const blocked[] = {
        {"F5", GDK_KEY_F5, GdkModifierType{}},
        {"Ctrl+R", GDK_KEY_r, ctrl},
        {"Ctrl+Shift+R", GDK_KEY_R, ctrl_shift},
        {"Ctrl+F5", GDK_KEY_F5, ctrl},
        {"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK},
        {"Alt+Right", GDK_KEY_Right, GDK_MOD1_MASK},
        {"the Reload key", GDK_KEY_Reload, GdkModifierType{}},
        {"the Back key", GDK_KEY_Back, GdkModifierType{}},
        {"Ctrl+F", GDK_KEY_f, ctrl},
        {"F3", GDK_KEY_F3, GdkModifierType{}},
        {"Ctrl+P", GDK_KEY_p, ctrl},
        {"Ctrl+plus", GDK_KEY_plus, ctrl},
        {"Ctrl+minus", GDK_KEY_minus, ctrl},
        {"Ctrl+0", GDK_KEY_0, ctrl},
    };
    for (auto const& c : blocked) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(press_key(view, c.keyval, c.state));
    }
    // Ordinary typing still reaches the page, and after it nothing of the blocked keys did.
    press_key(view, GDK_KEY_r, GdkModifierType{});
    ASSERT_TRUE(run_until([] { return count_records("key") >= 1; }));
    EXPECT_EQ((*find_record("key"))["key"], "r");
    EXPECT_EQ((*find_record("key"))["ctrl"], false);
    EXPECT_EQ(count_records("loaded"), 1u);
}

// The inspector would show anyone at the keyboard the invoke key; only a Debug build offers it.
TEST_F(BridgeInWebView, DeveloperToolsOnlyInDebugBuilds) {
    WebKitWebView* view = the_web_view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)) == TRUE,
              shell::web_view_policy().developer_tools);
}

// A second window would hold a page the bridge does not answer; a web address asked for in one
// opens in the desktop's browser, the app's own address nowhere.
TEST_F(BridgeInWebView, NewWindowsAreRefused) {
    auto const count_windows = [] {
        GList* windows = gtk_window_list_toplevels();
        auto const count = g_list_length(windows);
        g_list_free(windows);
        return count;
    };
    auto const windows_before = count_windows();
    run_in_page(R"JS(
      const app = window.open("app://localhost/index.html");
      const web = window.open("https://127.0.0.1:9/new-window");
      window.__TIDEWELL_BRIDGE__.invoke("record", { what: "windows", app: app === null, web: web === null });
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("windows") == 1; }));
    EXPECT_EQ((*find_record("windows"))["app"], true);
    EXPECT_EQ((*find_record("windows"))["web"], true);
    ASSERT_TRUE(run_until([] { return read_opened().find("https://127.0.0.1:9/new-window") != std::string::npos; }));
    EXPECT_EQ(read_opened().find("app://"), std::string::npos);
    EXPECT_EQ(count_windows(), windows_before);
}

// A web process that crashed leaves a blank window; the page comes back as after a reload, and
// the commands answer in it.
TEST_F(BridgeInWebView, PageComesBackAfterItsWebProcessEnded) {
    ::testing::internal::CaptureStderr();
    webkit_web_view_terminate_web_process(the_web_view());
    bool const back = run_until([] { return count_records("loaded") == 2; });
    std::string const diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back);
    EXPECT_THAT(diagnostics, HasSubstr("the page's process failed"));
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      B.invoke("echo_task", { value: "answered" }).then((v) => B.invoke("record", { what: "after crash", v }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("after crash") == 1; }));
    EXPECT_EQ((*find_record("after crash"))["v"], "answered");
}

// The scripts go into every frame, as on WebView2, which has no filter for them: their own guard
// must keep the key from a frame of another origin, and the native side must answer nothing
// such a frame posts. A frame of the app's own origin is no top frame and gets no bridge either.
TEST_F(BridgeInWebView, FramesGetNoKeyAndNoReply) {
    ::testing::internal::CaptureStderr();
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      window.addEventListener("message", (event) => {
        if (event.data && event.data.from === "foreign frame") B.invoke("record", { what: "foreign frame", seen: event.data.seen });
      });
      const probe = `
        var seen = { bridge: typeof window.__TIDEWELL_BRIDGE__, events: typeof window.__TIDEWELL_EVENTS__,
                     names: Object.getOwnPropertyNames(window).filter(function (n) { return /TIDEWELL/i.test(n); }),
                     origin: location.protocol };
        try { seen.parentBridge = typeof parent.__TIDEWELL_BRIDGE__; } catch (e) { seen.parentBridge = "blocked"; }
        var w = window.webkit, channel = w && w.messageHandlers && w.messageHandlers.tidewell;
        seen.posted = !!channel;
        if (channel) {
          channel.postMessage(JSON.stringify({ cmd: "record", callback: 1, error: 2,
                                               payload: { what: "ran for the foreign frame" } }));
        }
        parent.postMessage({ from: "foreign frame", seen: seen }, "*");`;
      const foreign = document.createElement("iframe");
      foreign.src = "data:text/html," + encodeURIComponent("<script>" + probe + "</" + "script>");
      document.body.append(foreign);
      const own = document.createElement("iframe");
      own.addEventListener("load", () => B.invoke("record", {
        what: "own frame", href: own.contentWindow.location.href, bridge: typeof own.contentWindow.__TIDEWELL_BRIDGE__,
        events: typeof own.contentWindow.__TIDEWELL_EVENTS__ }));
      own.src = "/frame";
      document.body.append(own);
    )JS");
    bool const reported =
        run_until([] { return count_records("foreign frame") == 1 && count_records("own frame") == 1; });
    // A reply, had there been one, would have come with the same turn as the next record.
    run_in_page(R"JS(window.__TIDEWELL_BRIDGE__.invoke("record", { what: "after" });)JS");
    bool const after = run_until([] { return count_records("after") == 1; });
    std::string const diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported);
    ASSERT_TRUE(after);

    json const& foreign = (*find_record("foreign frame"))["seen"];
    EXPECT_EQ(foreign["origin"], "data:");
    EXPECT_EQ(foreign["bridge"], "undefined");
    EXPECT_EQ(foreign["events"], "undefined");
    EXPECT_EQ(foreign["names"], json::array());
    EXPECT_EQ(foreign["parentBridge"], "blocked");
    EXPECT_EQ(count_records("ran for the foreign frame"), 0u);
    // The message handler is there in every frame; what the frame posts arrives without a key.
    EXPECT_EQ(foreign["posted"], true);
    EXPECT_THAT(diagnostics, HasSubstr("dropped a call message with the wrong invoke key: expected \""));
    EXPECT_THAT(diagnostics, HasSubstr("received (none)\n"));
    EXPECT_THAT(diagnostics, Not(HasSubstr("received \"")));

    json const& own = *find_record("own frame");
    EXPECT_EQ(own["href"], "app://localhost/frame");
    EXPECT_EQ(own["bridge"], "undefined");
    EXPECT_EQ(own["events"], "undefined");
}

TEST_F(BridgeInWebView, PageFilesAreServedWithTheirContentTypes) {
    run_in_page(R"JS(
      const B = window.__TIDEWELL_BRIDGE__;
      Promise.all(["/", "/settings/", "/assets/test.js", "/assets/missing.js"].map((path) =>
        fetch(path).then((r) => [path, r.status, r.headers.get("Content-Type"),
                                 r.headers.get("Content-Security-Policy")])))
        .then((answers) => B.invoke("record", { what: "fetched", answers }),
              (e) => B.invoke("record", { what: "fetched", error: String(e) }));
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("fetched") == 1; }));
    EXPECT_EQ((*find_record("fetched"))["answers"], json::parse(R"([
        ["/", 200, "text/html", null],
        ["/settings/", 200, "text/html", null],
        ["/assets/test.js", 200, "text/javascript", null],
        ["/assets/missing.js", 200, "text/html", null]])"))
        << find_record("fetched")->dump();
}

TEST_F(BridgeInWebView, LinkClicksOpenWebAndMailAddressesWithTheDefaultHandler) {
    run_in_page(R"JS(
      const add = (id, href, target) => {
        const link = document.createElement("a");
        link.id = id;
        link.href = href;
        if (target) link.target = target;
        link.textContent = id;
        document.body.append(link);
        return link;
      };
      // Already handled by the page: left alone.
      add("handled", "https://emberhold.example/handled", "_blank").addEventListener("click", (e) => e.preventDefault());
      add("blank", "https://emberhold.example/news", "_blank");
      add("mail", "mailto:help@fernhollow.example", "_blank");
      document.getElementById("handled").click();
      document.getElementById("blank").click();
      document.getElementById("mail").click();
      window.__TIDEWELL_BRIDGE__.invoke("record", { what: "clicked" });
    )JS");
    ASSERT_TRUE(run_until([] { return count_records("clicked") == 1; }));
    ASSERT_TRUE(run_until([] {
        auto const opened = read_opened();
        return opened.find("news") != std::string::npos && opened.find("mailto:") != std::string::npos;
    }));
    std::string const opened = read_opened();
    EXPECT_EQ(opened.find("handled"), std::string::npos);
    EXPECT_THAT(opened, HasSubstr("https://emberhold.example/news\n"));
    EXPECT_THAT(opened, HasSubstr("mailto:help@fernhollow.example\n"));
    // The page itself stayed where it was.
    run_in_page(R"JS(window.__TIDEWELL_BRIDGE__.invoke("record", { what: "still here", href: location.href });)JS");
    ASSERT_TRUE(run_until([] { return count_records("still here") == 1; }));
    EXPECT_EQ((*find_record("still here"))["href"], "app://localhost/index.html");
}

// The page itself never leaves the app: a link followed in place and an address set by a script
// open in the desktop's browser, and the document, its listeners and the bridge stay.
TEST_F(BridgeInWebView, TopLevelNavigationAwayOpensOutsideAndThePageStays) {
    struct Case {
        char const* label;
        char const* script;
        char const* address;
    };
    Case const cases[] = {
        {"a link without a target",
         R"JS(const link = document.createElement("a");
              link.href = "https://emberhold.example/in-place";
              document.body.append(link);
              link.click();)JS",
         "https://emberhold.example/in-place"},
        {"location.href", R"JS(location.href = "https://emberhold.example/by-script";)JS",
         "https://emberhold.example/by-script"},
        {"location.assign of a mail address", R"JS(location.assign("mailto:news@fernhollow.example");)JS",
         "mailto:news@fernhollow.example"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        run_in_page(c.script);
        std::string const line = std::string{c.address} + "\n";
        ASSERT_TRUE(run_until([&] { return read_opened().find(line) != std::string::npos; }));
    }
    run_in_page(R"JS(window.__TIDEWELL_BRIDGE__.invoke("record", { what: "stayed", href: location.href });)JS");
    ASSERT_TRUE(run_until([] { return count_records("stayed") == 1; }));
    EXPECT_EQ((*find_record("stayed"))["href"], "app://localhost/index.html");
    EXPECT_EQ(count_records("loaded"), 1u);
}

} // namespace

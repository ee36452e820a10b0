#pragma once

#include "common/result.h"
#include "shell/app_icon.h"
#include "shell/bridge.h"
#include "shell/page_files.h"
#include "shell/web_engine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The window and its web view: every rule of the web view, written once over the engine's
// primitives (web_engine.h). The rest of the shell sees this and the bridge's PageHost.
namespace shell {

// Work is handed to the main thread at most once a frame (of a 60 Hz display). A download posts
// one progress event per body chunk, some hundreds a second on a fast line, and each hand-off
// costs one script evaluation in the page: a message to the web process and a script compiled and
// run there, and a redraw of the bar that no display shows. What arrives within a frame goes to
// the page in one evaluation instead, every event still its own delivery and all in order; a
// reply that follows a hand-off closely waits for the rest of that frame.
inline constexpr std::chrono::milliseconds HAND_OFF_INTERVAL{16};

// When the last hand-off began, and so how long the next one waits for its frame.
class HandOffPacer {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    explicit HandOffPacer(Now now = &Clock::now) : m_now(now) {}

    // Any thread: how long a hand-off asked for now waits; zero when the frame of the last one is
    // over, or there was none.
    std::chrono::milliseconds wait() const;
    // Main thread: a hand-off begins. Taken before its tasks run, so that a task posted while
    // they run waits for its frame.
    void started() {
        m_last.store(m_now().time_since_epoch().count());
        m_any.store(true);
    }

private:
    Now m_now;
    std::atomic<Clock::rep> m_last{0};
    std::atomic<bool> m_any{false};
};

// The scripts every document gets before its own, in this order: the page-side bridge over
// `transport`, then the link-click script.
std::vector<std::string> injected_scripts(Bridge const& bridge, std::string_view transport);

// The answer to a request of the app's origin: the page file with its content type (200), no
// such file and no entry document (404), or a file that does not decompress (500).
ResourceAnswer answer_page_request(std::span<PageFile const> page_files, std::string_view uri);

// The navigation and new-window rule: the app's own documents stay in the view; anything else is
// cancelled, and web, mail and phone addresses are opened with the desktop's handler instead.
NavigationVerdict navigation_rule(std::string_view uri, NavigationKind kind);

class WebView final : public PageHost, private WebEngineEvents {
public:
    using EngineFactory = std::function<Result<std::unique_ptr<WebEngine>>(WebEngineEvents&)>;

    // Creates the window (shown, centred, fixed size, focused) with a web view filling it that
    // serves `page_files` under the app origin, carries `bridge` into the app's pages and has
    // started loading the entry document.
    static Result<std::unique_ptr<WebView>> create(WindowSettings const& settings, std::span<PageFile const> page_files,
                                                   std::span<IconImage const> icon, Bridge& bridge);
    // The same over the engine `make_engine` makes, paced by `now`.
    static Result<std::unique_ptr<WebView>> create_with(EngineFactory const& make_engine,
                                                        std::span<PageFile const> page_files, Bridge& bridge,
                                                        HandOffPacer::Now now = &HandOffPacer::Clock::now);

    ~WebView() override;
    WebView(WebView const&) = delete;
    WebView& operator=(WebView const&) = delete;

    // Closes the window as its close button does.
    void close();

    void evaluate_script(std::string const& script) override;
    Result<void> open_url(std::string const& url) override;
    void wake_main_thread() override;

private:
    // What a hand-off waiting in the event loop shares with the view: it may still be queued when
    // the view is gone (tests create and destroy several), and reaches the bridge only through
    // this cell, which the view clears.
    struct HandOff {
        HandOff(WebView* owner, Bridge* target, HandOffPacer::Now now) : view(owner), bridge(target), pacer(now) {}
        WebView* view; // main thread only
        std::atomic<Bridge*> bridge;
        HandOffPacer pacer;
    };

    WebView(std::span<PageFile const> page_files, Bridge& bridge, HandOffPacer::Now now);
    // Runs `task` on the view from the event loop, once the engine's handler has returned;
    // dropped when the view is gone by then.
    void post_to_view(std::function<void(WebView&)> task);

    void page_message(std::string_view source, std::string_view message) override;
    void page_committed(std::string uri) override;
    NavigationVerdict navigation_starting(std::string_view uri, NavigationKind kind) override;
    ResourceAnswer resource_requested(std::string_view uri) override;
    void page_process_failed(std::string_view cause) override;
    void engine_failed(std::string cause) override;
    KeyVerdict key_pressed(BrowserKey key) override;

    std::span<PageFile const> m_page_files;
    Bridge& m_bridge;
    std::shared_ptr<HandOff> m_hand_off;
    std::unique_ptr<WebEngine> m_engine;
    // A return to the entry document is posted and not yet done.
    bool m_page_return_pending = false;
};

} // namespace shell

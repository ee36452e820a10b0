#include "shell/web_view.h"

#include "shell/app.h"

#include <algorithm>
#include <iostream>
#include <utility>

namespace shell {

WebViewPolicy web_view_policy() {
    WebViewPolicy policy;
    // The engine's inspector is how the page is debugged; a player has no use for it, and with it
    // anyone at the keyboard could read the invoke key and call the commands by hand.
#ifndef NDEBUG
    policy.developer_tools = true;
#endif
    return policy;
}

KeyVerdict key_rule(BrowserKey key) {
    return key == BrowserKey::Other ? KeyVerdict::PassOn : KeyVerdict::Block;
}

std::chrono::milliseconds HandOffPacer::wait() const {
    if (!m_any.load())
        return std::chrono::milliseconds{0};
    Clock::time_point const last{Clock::duration{m_last.load()}};
    auto const wait = std::chrono::ceil<std::chrono::milliseconds>(last + HAND_OFF_INTERVAL - m_now());
    return std::max(wait, std::chrono::milliseconds{0});
}

std::vector<std::string> injected_scripts(Bridge const& bridge, std::string_view transport) {
    return {bridge.page_script(transport), link_click_script()};
}

ResourceAnswer answer_page_request(std::span<PageFile const> page_files, std::string_view uri) {
    auto page = serve_page_request(page_files, uri);
    if (!page) {
        if (page.failure().status == PAGE_NOT_FOUND_STATUS)
            return {PAGE_NOT_FOUND_STATUS, "Not Found", {}, {}};
        return {500, "Internal Server Error", {}, {}};
    }
    // The file's own type with no charset parameter and no other header: no
    // Content-Security-Policy, nothing that changes how the page runs.
    return {200, "OK", page->content_type, std::move(page->body)};
}

NavigationVerdict navigation_rule(std::string_view uri, NavigationKind kind) {
    // A new window of the app's own would be a second page holding the key with a bridge that
    // answers only one; the app never opens one.
    if (kind == NavigationKind::TopLevel && is_app_origin_uri(uri))
        return NavigationVerdict::Allow;
    return NavigationVerdict::Cancel;
}

WebView::WebView(std::span<PageFile const> page_files, Bridge& bridge, HandOffPacer::Now now)
    : m_page_files(page_files), m_bridge(bridge), m_hand_off(std::make_shared<HandOff>(this, &bridge, now)) {}

WebView::~WebView() {
    m_hand_off->bridge.store(nullptr);
    m_hand_off->view = nullptr;
    // The engine goes first: it may still report while its window is torn down.
    m_engine.reset();
}

Result<std::unique_ptr<WebView>> WebView::create_with(EngineFactory const& make_engine,
                                                      std::span<PageFile const> page_files, Bridge& bridge,
                                                      HandOffPacer::Now now) {
    std::unique_ptr<WebView> view(new WebView(page_files, bridge, now));
    bridge.attach(*view);
    auto engine = make_engine(*view);
    if (!engine)
        return Error{std::move(engine).error()};
    view->m_engine = std::move(*engine);
    WebEngine& web = *view->m_engine;
    // The scripts are in place before any document exists, and the page files are offered
    // before the first request: the entry document's own scripts find the bridge already there.
    for (auto const& script : injected_scripts(bridge, web.message_transport()))
        if (auto added = web.add_document_script(script); !added)
            return Error{std::move(added).error()};
    if (auto served = web.serve_app_origin(); !served)
        return Error{std::move(served).error()};
    web.navigate(std::string{ENTRY_URI});
    return view;
}

void WebView::close() {
    if (m_engine)
        m_engine->close();
}

void WebView::evaluate_script(std::string const& script) {
    if (m_engine)
        m_engine->evaluate(script);
}

Result<void> WebView::open_url(std::string const& url) {
    if (!m_engine)
        return Error{"the window is gone"};
    return m_engine->open_outside(url);
}

void WebView::wake_main_thread() {
    auto const wait = m_hand_off->pacer.wait();
    MainTask hand_off = [cell = m_hand_off] {
        cell->pacer.started();
        if (Bridge* bridge = cell->bridge.load())
            bridge->run_posted_tasks();
    };
    if (wait.count() == 0)
        m_engine->post(std::move(hand_off));
    else
        m_engine->post_after(wait, std::move(hand_off));
}

void WebView::post_to_view(std::function<void(WebView&)> task) {
    m_engine->post([cell = m_hand_off, task = std::move(task)] {
        if (WebView* view = cell->view)
            task(*view);
    });
}

void WebView::page_message(std::string_view source, std::string_view message) {
    m_bridge.receive_message(source, message);
}

void WebView::page_committed(std::string uri) {
    m_bridge.page_committed(std::move(uri));
}

NavigationVerdict WebView::navigation_starting(std::string_view uri, NavigationKind kind) {
    auto const verdict = navigation_rule(uri, kind);
    // Opened once the engine's handler has returned: the system's handler may show a dialog or
    // start a program, and a wait inside an engine's event is a wait the engine did not expect.
    if (verdict == NavigationVerdict::Cancel && is_openable_url(uri))
        post_to_view([target = std::string{uri}](WebView& view) { (void)view.open_url(target); });
    return verdict;
}

ResourceAnswer WebView::resource_requested(std::string_view uri) {
    return answer_page_request(m_page_files, uri);
}

void WebView::page_process_failed(std::string_view cause) {
    std::cerr << "tidewell launcher: the page's process failed (" << cause << "); loading the page again\n";
    // The page comes back as after a reload: the bridge forgets the old page's listeners when the
    // new document commits, replies to earlier calls find no callback there, and commands go on.
    // Several reports of one failure bring it back once.
    if (m_page_return_pending)
        return;
    m_page_return_pending = true;
    post_to_view([](WebView& view) {
        view.m_page_return_pending = false;
        if (view.m_engine)
            view.m_engine->navigate(std::string{ENTRY_URI});
    });
}

void WebView::engine_failed(std::string cause) {
    // The window would stay open with nothing in it and no way to go on.
    fail_start(cause);
}

KeyVerdict WebView::key_pressed(BrowserKey key) {
    return key_rule(key);
}

} // namespace shell

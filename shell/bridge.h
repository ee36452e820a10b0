#pragma once

#include "common/app_handle.h"
#include "common/result.h"
#include "common/runtime.h"
#include "shell/dispatch.h"
#include "shell/main_thread.h"
#include "shell/page_files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The native half of the page/native bridge: accepts the page's call messages, answers each
// accepted call exactly once through script evaluation in the page, and carries events to the
// page's listeners. Everything here except `emit` and the hand-off belongs to the main thread.
namespace shell {

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";
inline constexpr std::string_view EVENT_LISTEN = "plugin:event|listen";
inline constexpr std::string_view EVENT_UNLISTEN = "plugin:event|unlisten";
inline constexpr std::string_view OPENER_OPEN_URL = "plugin:opener|open_url";

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);
// "Command {name} not allowed by ACL"
std::string not_allowed_by_acl_text(std::string_view name);
// "Not allowed to open url {url}"
std::string url_not_allowed_text(std::string_view url);

// True when the address's scheme is http, https, mailto or tel (any letter case).
bool is_openable_url(std::string_view url);

// A fresh random invoke key from the system's random source, as 64 hexadecimal digits.
Result<std::string> generate_invoke_key();

// The page-side bridge (`__TIDEWELL_BRIDGE__`, `__TIDEWELL_EVENTS__`) holding `invoke_key`, and
// the link-click script. A web view injects both at document start into every frame it offers
// (WebView2 filters injected scripts by nothing); each script itself does nothing outside the
// top frame of a document of the app's origin, so no other frame or page sees the key.
// `transport` is the web view's way to the native side: a script function expression that
// answers an object with `postMessage(text)`, or a false value while the channel is not there.
std::string bridge_script(std::string_view invoke_key, std::string_view transport);
std::string link_click_script();

// The web view's side of the bridge.
class PageHost {
public:
    virtual ~PageHost() = default;
    virtual void evaluate_script(std::string const& script) = 0;
    // Opens an address with the desktop's default handler.
    virtual Result<void> open_url(std::string const& url) = 0;
    // Any thread: makes the main thread call Bridge::run_posted_tasks soon.
    virtual void wake_main_thread() = 0;
};

class Bridge final : private ReplySink {
public:
    using DataFolder = std::function<Result<std::filesystem::path>()>;

    Bridge(std::string invoke_key, std::span<Command const> commands, common::Runtime& runtime, DataFolder data_folder);
    Bridge(Bridge const&) = delete;
    Bridge& operator=(Bridge const&) = delete;

    // Must happen before the page loads.
    void attach(PageHost& host) { m_host = &host; }

    // The page-side bridge with this run's invoke key, for injection into each app page.
    std::string page_script(std::string_view transport) const { return bridge_script(m_invoke_key, transport); }

    // The handle handed to the commands.
    common::AppHandle const& app() const { return m_app; }

    // One call message as a page posted it, with the address of its sender as the web view
    // reports it. Messages from outside the app's origin are dropped.
    void receive_message(std::string_view source, std::string_view message);

    // Runs every reply and event handed over since the last run, as one script evaluation.
    void run_posted_tasks();

    // The web view committed a new top-level document at `uri`: the old page's listeners are
    // gone with it, and replies and events go to the new one only if it is of the app's origin.
    void page_committed(std::string uri);

    // Any thread. Sends the event to every listener of the name; the delivery happens on the
    // main thread. Fails, sending nothing, for a name outside the event-name rule.
    Result<void> emit(std::string_view event, std::string payload_json);

private:
    class Handle final : public common::AppHandle {
    public:
        Handle(Bridge& bridge, DataFolder data_folder) : m_bridge(bridge), m_data_folder(std::move(data_folder)) {}
        Result<std::filesystem::path> data_folder() const override { return m_data_folder(); }
        Result<void> emit(std::string_view event, std::string payload_json) const override {
            return m_bridge.emit(event, std::move(payload_json));
        }

    private:
        Bridge& m_bridge;
        DataFolder m_data_folder;
    };

    struct Listener {
        std::string event;
        std::uint32_t id = 0;
        std::string target_kind;
        std::uint32_t handler = 0;
    };

    void send_reply(CallbackIds callbacks, Reply reply) override;
    void post_reply(CallbackIds callbacks, Reply reply) override;
    void post(MainTask task);

    void handle_call(Call call);
    void listen(Call const& call);
    void unlisten(Call const& call);
    void open_url(Call const& call);
    void deliver_event(std::string const& event, std::string const& payload_json);

    void append_statement(std::string statement);
    void flush_script();

    std::string const m_invoke_key;
    std::span<Command const> m_commands;
    common::Runtime& m_runtime;
    Handle m_app;
    PageHost* m_host = nullptr;
    MainTaskQueue m_posted;
    // Main thread only.
    std::vector<Listener> m_listeners;
    std::uint32_t m_next_listener_id = 1;
    std::string m_pending_script;
    std::string m_page_uri;
    // The drop of a reply or event for want of an app page was reported for this document.
    bool m_drop_reported = false;
};

} // namespace shell

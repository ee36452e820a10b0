#include "shell/bridge.h"

#include "shell/arguments.h"
#include "shell/event_name.h"

#include "common/ascii.h"
#include "platform/random.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <iostream>
#include <optional>
#include <utility>

namespace shell {

namespace {

constexpr std::string_view SCRIPT_PROLOGUE =
    "(function(){var B=window.__TIDEWELL_BRIDGE__,E=window.__TIDEWELL_EVENTS__;"
    "if(!B||!E)return;";
constexpr std::string_view SCRIPT_EPILOGUE = "})();";

// Compares without an early exit, so that the time taken says nothing about how much of a
// guessed key was right.
bool keys_equal(std::string_view received, std::string_view expected) {
    if (received.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(received[i] ^ expected[i]);
    return difference == 0;
}

// JSON text is script text, except that U+2028 and U+2029 end a line in older script engines.
std::string as_script_value(std::string json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        if (json_text.compare(i, 3, "\xE2\x80\xA8") == 0 || json_text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out.append(json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 2;
        } else {
            out.push_back(json_text[i]);
        }
    }
    return out;
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string{text}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint32_t> as_u32(nlohmann::json const& message, std::string_view key) {
    auto const found = message.find(key);
    if (found == message.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

// The code unit of a "\uXXXX" escape starting at `at`, if there is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        auto const digit = common::ascii::hex_digit_value(text[i]);
        if (!digit)
            return std::nullopt;
        unit = unit * 16 + *digit;
    }
    return unit;
}

// The message with every escape of a lone surrogate replaced by the escape `replacement`, or
// nothing when it holds none. Backslashes stand only inside strings in JSON text, so walking
// escape by escape never mistakes an escaped backslash followed by "u" for an escape of its own.
std::optional<std::string> without_lone_surrogates(std::string_view text, std::string_view replacement) {
    std::string out;
    bool replaced = false;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '\\' || at + 1 >= text.size()) {
            out.push_back(text[at++]);
            continue;
        }
        auto const unit = escaped_unit(text, at);
        if (!unit) {
            out.append(text.substr(at, 2));
            at += 2;
            continue;
        }
        bool const high = *unit >= 0xD800 && *unit <= 0xDBFF;
        bool const low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        auto const next = high ? escaped_unit(text, at + 6) : std::nullopt;
        if (high && next && *next >= 0xDC00 && *next <= 0xDFFF) {
            out.append(text.substr(at, 12));
            at += 12;
        } else if (high || low) {
            out.append(replacement);
            replaced = true;
            at += 6;
        } else {
            out.append(text.substr(at, 6));
            at += 6;
        }
    }
    if (!replaced)
        return std::nullopt;
    return out;
}

// `value` and `other` are one JSON text read twice, its lone surrogates replaced by a different
// character each time, so a string that reads differently held one. Each such string in `value`
// becomes the marker that the argument decoders answer for; its characters go, so that no
// answer can show them. A member whose own name held one is a key no command reads: it stays.
void mark_lone_surrogates(nlohmann::json& value, nlohmann::json const& other) {
    if (value.is_string()) {
        if (value != other)
            value = lone_surrogate_marker();
    } else if (value.is_object() && other.is_object()) {
        for (auto& [name, member] : value.items())
            if (auto const found = other.find(name); found != other.end())
                mark_lone_surrogates(member, *found);
    } else if (value.is_array() && other.is_array() && value.size() == other.size()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            mark_lone_surrogates(value[i], other[i]);
    }
}

} // namespace

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string{name} + " not found";
}

std::string not_allowed_by_acl_text(std::string_view name) {
    return "Command " + std::string{name} + " not allowed by ACL";
}

std::string url_not_allowed_text(std::string_view url) {
    return "Not allowed to open url " + std::string{url};
}

bool is_openable_url(std::string_view url) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
        if (common::ascii::starts_with_ignoring_case(url, scheme))
            return true;
    return false;
}

Result<std::string> generate_invoke_key() {
    std::array<std::byte, 32> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled)
        return Error{std::string{"cannot create the invoke key: "} + filled.error()};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string key;
    for (std::byte byte : bytes) {
        key.push_back(DIGITS[std::to_integer<unsigned>(byte) >> 4]);
        key.push_back(DIGITS[std::to_integer<unsigned>(byte) & 0xF]);
    }
    return key;
}

Bridge::Bridge(std::string invoke_key, std::span<Command const> commands, common::Runtime& runtime,
               DataFolder data_folder)
    : m_invoke_key(std::move(invoke_key)), m_commands(commands), m_runtime(runtime),
      m_app(*this, std::move(data_folder)) {}

void Bridge::receive_message(std::string_view source, std::string_view message) {
    assert(m_host);
    if (!is_app_origin_uri(source)) {
        std::cerr << "tidewell launcher: dropped a call message from " << json_string(source)
                  << ", which is not the app's own origin\n";
        return;
    }

    auto parsed = nlohmann::json::parse(message, nullptr, false);
    // The page's engine writes a lone surrogate as an escape that JSON's grammar allows but that
    // is no text, and the parser refuses the whole message for it. Read with such escapes
    // replaced, the message still names its key, command and callbacks, so the call gets its one
    // reply; the arguments that held one are marked, and a command that reads such an argument
    // fails there, in the order of its other checks (a password with a character changed is not
    // the password the player typed).
    std::optional<nlohmann::json> marked_payload;
    if (parsed.is_discarded()) {
        auto const repaired = without_lone_surrogates(message, "\\ufffd");
        auto const repaired_otherwise = without_lone_surrogates(message, "\\ufffe");
        if (repaired && repaired_otherwise) {
            parsed = nlohmann::json::parse(*repaired, nullptr, false);
            auto const other = nlohmann::json::parse(*repaired_otherwise, nullptr, false);
            if (parsed.is_object() && other.is_object() && parsed.contains("payload") && other.contains("payload")) {
                marked_payload = parsed["payload"];
                mark_lone_surrogates(*marked_payload, other["payload"]);
            }
        }
    }
    std::string received = "(none)";
    bool key_matches = false;
    if (parsed.is_object()) {
        auto const key = parsed.find("invokeKey");
        if (key != parsed.end() && key->is_string()) {
            key_matches = keys_equal(key->get_ref<std::string const&>(), m_invoke_key);
            received = json_string(key->get_ref<std::string const&>());
        }
    }
    if (!key_matches) {
        // The one place the key is written anywhere: stderr is seen only by whoever started the
        // launcher, while the key guards against scripts inside the web view.
        std::cerr << "tidewell launcher: dropped a call message with the wrong invoke key: expected \"" << m_invoke_key
                  << "\", received " << received << '\n';
        return;
    }

    // The page's own bridge always sends this shape; anything else has no callback to answer.
    auto const cmd = parsed.find("cmd");
    auto const success = as_u32(parsed, "callback");
    auto const failure = as_u32(parsed, "error");
    if (cmd == parsed.end() || !cmd->is_string() || !success || !failure)
        return;
    Call call{cmd->get<std::string>(), {*success, *failure}, nlohmann::json::object()};
    if (marked_payload)
        call.payload = std::move(*marked_payload);
    else if (auto const payload = parsed.find("payload"); payload != parsed.end())
        call.payload = *payload;
    handle_call(std::move(call));
    flush_script();
}

void Bridge::handle_call(Call call) {
    if (call.cmd.starts_with(PLUGIN_PREFIX)) {
        if (call.cmd == EVENT_LISTEN)
            listen(call);
        else if (call.cmd == EVENT_UNLISTEN)
            unlisten(call);
        else if (call.cmd == OPENER_OPEN_URL)
            open_url(call);
        else
            send_reply(call.callbacks, Error{not_allowed_by_acl_text(call.cmd)});
        return;
    }
    CallbackIds const callbacks = call.callbacks;
    std::string name = call.cmd;
    if (dispatch(m_commands, std::move(call), CommandContext{m_app, m_runtime}, *this) == Dispatched::NotHandled)
        send_reply(callbacks, Error{command_not_found_text(name)});
}

void Bridge::listen(Call const& call) {
    constexpr std::string_view command = "listen";
    auto event = decode_string(call.payload, command, "event");
    if (!event)
        return send_reply(call.callbacks, Error{std::move(event).error()});
    if (!is_valid_event_name(*event))
        return send_reply(call.callbacks, Error{invalid_argument_text(command, "event", EVENT_NAME_RULE_TEXT)});
    auto target = decode_event_target(call.payload, command, "target");
    if (!target)
        return send_reply(call.callbacks, Error{std::move(target).error()});
    auto const handler = decode_u32(call.payload, command, "handler");
    if (!handler)
        return send_reply(call.callbacks, Error{handler.error()});

    std::uint32_t const id = m_next_listener_id++;
    m_listeners.push_back({*event, id, std::move(*target), *handler});
    // The page's registry learns the listener in the same evaluation that resolves the call,
    // so an event that follows finds it.
    append_statement("E.addListener(" + json_string(*event) + "," + std::to_string(id) + "," +
                     std::to_string(*handler) + ")");
    send_reply(call.callbacks, std::to_string(id));
}

void Bridge::unlisten(Call const& call) {
    constexpr std::string_view command = "unlisten";
    auto const event = decode_string(call.payload, command, "event");
    if (!event)
        return send_reply(call.callbacks, Error{event.error()});
    auto const id = decode_u32(call.payload, command, "eventId");
    if (!id)
        return send_reply(call.callbacks, Error{id.error()});
    std::erase_if(m_listeners,
                  [&](Listener const& listener) { return listener.id == *id && listener.event == *event; });
    send_reply(call.callbacks, std::string{"null"});
}

void Bridge::open_url(Call const& call) {
    auto const url = decode_string(call.payload, "open_url", "url");
    if (!url)
        return send_reply(call.callbacks, Error{url.error()});
    if (!is_openable_url(*url))
        return send_reply(call.callbacks, Error{url_not_allowed_text(*url)});
    // Opened from the hand-off, after the web view's message handler has returned: the system's
    // handler may wait on a dialog or a program starting, and a web view does not expect its
    // event handlers to wait.
    post([this, callbacks = call.callbacks, target = std::move(*url)] {
        auto opened = m_host->open_url(target);
        if (!opened)
            return send_reply(callbacks, Error{std::move(opened).error()});
        send_reply(callbacks, std::string{"null"});
    });
}

void Bridge::send_reply(CallbackIds callbacks, Reply reply) {
    if (reply)
        append_statement("B.fireCallback(" + std::to_string(callbacks.success) + "," + as_script_value(*reply) + ")");
    else
        append_statement("B.fireCallback(" + std::to_string(callbacks.failure) + "," +
                         as_script_value(json_string(reply.error())) + ")");
}

void Bridge::post_reply(CallbackIds callbacks, Reply reply) {
    post([this, callbacks, reply = std::move(reply)]() mutable { send_reply(callbacks, std::move(reply)); });
}

void Bridge::post(MainTask task) {
    assert(m_host);
    if (m_posted.push(std::move(task)))
        m_host->wake_main_thread();
}

Result<void> Bridge::emit(std::string_view event, std::string payload_json) {
    if (!is_valid_event_name(event))
        return Error{std::string{EMIT_EVENT_NAME_TEXT} + std::string{event}};
    assert(nlohmann::json::accept(payload_json));
    post([this, event = std::string{event}, payload = std::move(payload_json)] { deliver_event(event, payload); });
    return {};
}

void Bridge::deliver_event(std::string const& event, std::string const& payload_json) {
    std::string ids;
    for (auto const& listener : m_listeners) {
        if (listener.event != event)
            continue;
        if (!ids.empty())
            ids.push_back(',');
        ids.append(std::to_string(listener.id));
    }
    if (ids.empty())
        return;
    append_statement("E.deliver({\"event\":" + json_string(event) + ",\"payload\":" + as_script_value(payload_json) +
                     "},[" + ids + "])");
}

void Bridge::run_posted_tasks() {
    for (auto& task : m_posted.take_all())
        task();
    flush_script();
}

void Bridge::page_committed(std::string uri) {
    m_listeners.clear();
    m_page_uri = std::move(uri);
    m_drop_reported = false;
}

void Bridge::append_statement(std::string statement) {
    // Each statement stands alone, so that a page handler that throws costs only its own delivery.
    m_pending_script.append("try{").append(statement).append("}catch(e){console.error(e)}");
}

void Bridge::flush_script() {
    if (m_pending_script.empty())
        return;
    std::string script = std::exchange(m_pending_script, {});
    // Replies carry tokens: they go to the app's own pages and to nothing the web view may have
    // navigated to instead.
    if (!is_app_origin_uri(m_page_uri)) {
        // Said once for each document, not for each of the hundreds of progress events a
        // download sends: enough to tell why the page never heard back.
        if (!m_drop_reported)
            std::cerr << "tidewell launcher: replies and events are dropped while the web view shows "
                      << (m_page_uri.empty() ? std::string{"no page"} : json_string(m_page_uri))
                      << ", which is not an app page\n";
        m_drop_reported = true;
        return;
    }
    m_host->evaluate_script(std::string{SCRIPT_PROLOGUE} + script + std::string{SCRIPT_EPILOGUE});
}

} // namespace shell

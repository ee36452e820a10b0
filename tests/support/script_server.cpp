/*
 * Serves scripted connections one at a time on a single background thread: serve() accepts a
 * client and takes the next script, and play() reads the request, records it and carries out the
 * steps. The test's thread adds scripts, releases holds and reads results; the mutex guards that
 * shared state, and the condition variable wakes a step that is waiting. stop() sets the flag,
 * wakes the thread and joins it before the listener is closed.
 */
#include "support/script_server.h"

#include <string_view>

namespace test_support {

namespace {

// Takes a copy, so lowering the case for the search leaves the recorded request as it was sent.
std::size_t content_length(std::string head) {
    for (auto& c : head)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // is not taken for it.
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    // 17 is the length of the searched text, line break included; stoul skips the space before the
    // digits and stops at the line's end.
    return std::stoul(head.substr(at + 17));
}

// Returns what has arrived so far when the client closes, fails or stays silent for ten seconds,
// so a recorded request may be incomplete.
std::string read_request(sockets::Socket client) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            // Looked for until found, then kept: a head of 60 bytes with a Content-Length of 5
            // makes 60 + 4 + 5 = 69 bytes wanted.
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos)
                wanted = head_end + 4 + content_length(data.substr(0, head_end));
        }
        if (head_end != std::string::npos && data.size() >= wanted)
            return data;
        if (!sockets::wait_readable({client}, std::chrono::seconds{10}))
            return data;
        auto received = sockets::receive(client, buffer, sizeof buffer);
        if (received <= 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(received));
    }
}

bool send_all(sockets::Socket client, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = sockets::send(client, bytes.data(), bytes.size());
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

ScriptServer::ScriptServer(std::uint16_t port) : m_port(port) {
    m_listener = sockets::listen_on_loopback(m_port);
    // Started last, because serve() uses the listener straight away.
    m_thread = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
    stop();
}

void ScriptServer::add(Script script) {
    std::lock_guard lock{m_mutex};
    m_scripts.push_back(std::move(script));
}

void ScriptServer::release() {
    std::lock_guard lock{m_mutex};
    // A running total, so a release made before its hold is reached still counts.
    ++m_released;
    m_changed.notify_all();
}

std::vector<std::string> ScriptServer::requests() const {
    std::lock_guard lock{m_mutex};
    return m_requests;
}

void ScriptServer::stop() {
    {
        std::lock_guard lock{m_mutex};
        // Lets the destructor run after an explicit stop() without joining the thread twice.
        if (m_stopping)
            return;
        m_stopping = true;
        m_changed.notify_all();
    }
    // The notification above ends a hold or trickle; this ends the wait for connections in
    // serve().
    m_waker.wake();
    m_thread.join();
    sockets::close(m_listener);
}

std::vector<bool> ScriptServer::closed_by_client() const {
    std::lock_guard lock{m_mutex};
    return m_closed_by_client;
}

std::size_t ScriptServer::connections() const {
    std::lock_guard lock{m_mutex};
    return m_connections;
}

void ScriptServer::serve() {
    for (;;) {
        auto const ready = sockets::wait_readable({m_listener, m_waker.readable()}, std::nullopt);
        if (!ready)
            continue;
        // Index 1 is the waker, second in the list above.
        if (*ready == 1) {
            // Drain the queue without blocking, counting who was there.
            while (sockets::wait_readable({m_listener}, std::chrono::milliseconds{0})) {
                sockets::Socket client = sockets::accept(m_listener);
                if (client == sockets::NONE)
                    return;
                {
                    std::lock_guard lock{m_mutex};
                    ++m_connections;
                }
                sockets::close(client);
            }
            return;
        }
        sockets::Socket client = sockets::accept(m_listener);
        if (client == sockets::NONE)
            continue;
        // Stays empty when no script is left: the request is still read and recorded, and the
        // connection then closes in order.
        Script script;
        {
            std::lock_guard lock{m_mutex};
            ++m_connections;
            if (!m_scripts.empty()) {
                script = std::move(m_scripts.front());
                m_scripts.pop_front();
            }
        }
        play(client, script);
    }
}

void ScriptServer::play(sockets::Socket client, Script const& script) {
    std::string request = read_request(client);
    {
        std::lock_guard lock{m_mutex};
        // Recorded before the first step, so a test can look at the request while the script is
        // held.
        m_requests.push_back(request);
    }
    for (auto const& step : script) {
        if (step.kind == Step::Kind::Send) {
            send_all(client, step.bytes);
        } else if (step.kind == Step::Kind::Trickle) {
            bool sent = true;
            for (std::size_t i = 0; i < step.bytes.size() && sent; ++i) {
                // Only stopping ends the pause early; a release() wakes it but the predicate sends
                // it back to waiting. The lock is dropped before sending.
                std::unique_lock lock{m_mutex};
                if (m_changed.wait_for(lock, i == 0 ? std::chrono::milliseconds{0} : step.interval,
                                       [&] { return m_stopping; }))
                    break;
                lock.unlock();
                sent = sockets::send(client, &step.bytes[i], 1) == 1;
            }
        } else if (step.kind == Step::Kind::Hold) {
            std::unique_lock lock{m_mutex};
            // Holds are numbered across all connections: the third one reached needs three
            // releases in total.
            std::size_t needed = ++m_holds_reached;
            m_changed.wait(lock, [&] { return m_stopping || m_released >= needed; });
            if (m_stopping)
                break;
        } else {
            // A reset skips the orderly close below and leaves no entry in m_closed_by_client.
            sockets::close_with_reset(client);
            return;
        }
    }
    sockets::shut_down_sending(client);
    // Let the client close first, so that the server's close never resets unread data; a
    // client that keeps the connection open is given up on after a while.
    char sink[256];
    bool closed_by_client = false;
    // The five seconds start again whenever the client sends more, and those bytes are thrown
    // away.
    while (sockets::wait_readable({client}, std::chrono::seconds{5})) {
        if (sockets::receive(client, sink, sizeof sink) <= 0) {
            closed_by_client = true;
            break;
        }
    }
    {
        std::lock_guard lock{m_mutex};
        m_closed_by_client.push_back(closed_by_client);
    }
    sockets::close(client);
}

std::uint16_t closed_port() {
    sockets::Library const library;
    // Zero lets the system choose; the port chosen is written back here before the listener is
    // closed.
    std::uint16_t port = 0;
    sockets::close(sockets::listen_on_loopback(port));
    return port;
}

} // namespace test_support

#pragma once

#include "support/sockets.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback HTTP server for tests that speaks raw bytes: each accepted connection gets its
// request read (head, then as many body bytes as its Content-Length says) and recorded exactly,
// and then plays the next script in line: pieces of bytes to send, holds that wait for the
// test, and an optional reset in place of an orderly close.
namespace test_support {

struct Step {
    enum class Kind { Send, Hold, Reset, Trickle };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds interval{};
};

inline Step send(std::string bytes) {
    return {Step::Kind::Send, std::move(bytes)};
}
// Waits until the test has called ScriptServer::release() once more than the holds before.
inline Step hold() {
    return {Step::Kind::Hold, {}};
}
// Sends the bytes one at a time, `interval` apart: a server that never falls silent long enough
// for a silence timer and still never finishes.
inline Step trickle(std::string bytes, std::chrono::milliseconds interval) {
    return {Step::Kind::Trickle, std::move(bytes), interval};
}
// Ends the connection with a reset instead of a close.
inline Step reset() {
    return {Step::Kind::Reset, {}};
}

using Script = std::vector<Step>;

class ScriptServer {
public:
    // Listens on 127.0.0.1 at `port`, or at a port the system picks for 0. Throws when the port
    // cannot be had.
    explicit ScriptServer(std::uint16_t port = 0);
    ~ScriptServer();
    ScriptServer(ScriptServer const&) = delete;
    ScriptServer& operator=(ScriptServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Scripts are played by connections in the order they are accepted.
    void add(Script script);
    void release();

    // The exact bytes of every request received so far, one per connection.
    std::vector<std::string> requests() const;

    // Stops serving; connections still waiting in the queue are accepted and counted first,
    // so that connections() also counts a client that connected but was never served.
    void stop();

    // For each connection that played its script to the end: whether the client closed it.
    std::vector<bool> closed_by_client() const;
    std::size_t connections() const;

private:
    void serve();
    void play(sockets::Socket client, Script const& script);

    sockets::Library m_library;
    std::uint16_t m_port = 0;
    sockets::Socket m_listener = sockets::NONE;
    sockets::Waker m_waker;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Script> m_scripts;
    std::vector<std::string> m_requests;
    std::vector<bool> m_closed_by_client;
    std::size_t m_connections = 0;
    std::size_t m_released = 0;
    std::size_t m_holds_reached = 0;
    bool m_stopping = false;
};

// A port on 127.0.0.1 where nothing listens: bound by the system, then given up.
std::uint16_t closed_port();

} // namespace test_support

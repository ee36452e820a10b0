#pragma once

// A loopback HTTP server for tests that speaks raw bytes: each accepted connection gets its
// request read (head, then as many body bytes as its Content-Length says) and recorded exactly,
// and then plays the next script in line: pieces of bytes to send, holds that wait for the
// test, and an optional reset in place of an orderly close.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// The few socket calls that differ between Winsock and POSIX.
namespace sockets {
#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NONE = INVALID_SOCKET;
inline constexpr int NO_SIGNAL = 0;
inline constexpr int SHUT_SEND = SD_SEND;
inline Socket open_tcp() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}
inline Socket accept(Socket listener) {
    return ::accept(listener, nullptr, nullptr);
}
inline int poll(pollfd* fds, unsigned long count, int timeout_ms) {
    return ::WSAPoll(fds, count, timeout_ms);
}
inline void close(Socket socket) {
    ::closesocket(socket);
}
// Winsock needs starting (and counts the starts); curl and Asio start it too, but later.
struct Use {
    Use() {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup");
    }
    ~Use() { ::WSACleanup(); }
    Use(Use const&) = delete;
    Use& operator=(Use const&) = delete;
};
#else
using Socket = int;
inline constexpr Socket NONE = -1;
inline constexpr int NO_SIGNAL = MSG_NOSIGNAL;
inline constexpr int SHUT_SEND = SHUT_WR;
inline Socket open_tcp() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline Socket accept(Socket listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline int poll(pollfd* fds, unsigned long count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
inline void close(Socket socket) {
    ::close(socket);
}
struct Use {};
#endif
} // namespace sockets

struct Step {
    enum class Kind { Send, Hold, Reset };
    Kind kind;
    std::string bytes;
};

inline Step send(std::string bytes) {
    return {Step::Kind::Send, std::move(bytes)};
}
// Waits until the test has called ScriptServer::release() once more than the holds before.
inline Step hold() {
    return {Step::Kind::Hold, {}};
}
// Ends the connection with a reset instead of a close.
inline Step reset() {
    return {Step::Kind::Reset, {}};
}

using Script = std::vector<Step>;

class ScriptServer {
public:
    // Listens on 127.0.0.1 at a port the system picks.
    ScriptServer() {
        m_listener = sockets::open_tcp();
        if (m_listener == sockets::NONE)
            throw std::runtime_error("socket");
#ifndef _WIN32
        // (On Windows the option would let another program take over the port.)
        int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
#ifdef _WIN32
        // Windows polls sockets only: the server is woken by a datagram to a loopback socket.
        m_wake = ::socket(AF_INET, SOCK_DGRAM, 0);
        m_wake_address.sin_family = AF_INET;
        m_wake_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t wake_length = sizeof m_wake_address;
        if (m_wake == sockets::NONE ||
            ::bind(m_wake, reinterpret_cast<sockaddr*>(&m_wake_address), sizeof m_wake_address) != 0 ||
            ::getsockname(m_wake, reinterpret_cast<sockaddr*>(&m_wake_address), &wake_length) != 0)
            throw std::runtime_error("wake socket");
#else
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
#endif
        m_thread = std::thread([this] { serve(); });
    }

    ~ScriptServer() {
        stop();
    }
    ScriptServer(ScriptServer const&) = delete;
    ScriptServer& operator=(ScriptServer const&) = delete;

    std::uint16_t port() const {
        return m_port;
    }
    std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(m_port);
    }

    // Scripts are played by connections in the order they are accepted.
    void add(Script script) {
        std::lock_guard lock{m_mutex};
        m_scripts.push_back(std::move(script));
    }

    void release() {
        std::lock_guard lock{m_mutex};
        ++m_released;
        m_changed.notify_all();
    }

    // The exact bytes of every request received so far, one per connection.
    std::vector<std::string> requests() const {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

    // Stops serving; connections still waiting in the queue are accepted and counted first,
    // so that connections() also counts a client that connected but was never served.
    void stop() {
        {
            std::lock_guard lock{m_mutex};
            if (m_stopping)
                return;
            m_stopping = true;
            m_changed.notify_all();
        }
        char byte = 0;
#ifdef _WIN32
        ::sendto(m_wake, &byte, 1, 0, reinterpret_cast<sockaddr const*>(&m_wake_address), sizeof m_wake_address);
        m_thread.join();
        sockets::close(m_wake);
#else
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
#endif
        sockets::close(m_listener);
    }

    // For each connection that played its script to the end: whether the client closed it.
    std::vector<bool> closed_by_client() const {
        std::lock_guard lock{m_mutex};
        return m_closed_by_client;
    }

    std::size_t connections() const {
        std::lock_guard lock{m_mutex};
        return m_connections;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {wake_end(), POLLIN, 0}};
            if (sockets::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0) {
                // Drain the queue without blocking, counting who was there.
                for (;;) {
                    pollfd queued{m_listener, POLLIN, 0};
                    if (sockets::poll(&queued, 1, 0) <= 0)
                        return;
                    sockets::Socket client = sockets::accept(m_listener);
                    if (client == sockets::NONE)
                        return;
                    {
                        std::lock_guard lock{m_mutex};
                        ++m_connections;
                    }
                    sockets::close(client);
                }
            }
            sockets::Socket client = sockets::accept(m_listener);
            if (client == sockets::NONE)
                continue;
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

    void play(sockets::Socket client, Script const& script) {
        std::string request = read_request(client);
        {
            std::lock_guard lock{m_mutex};
            m_requests.push_back(request);
        }
        for (auto const& step : script) {
            if (step.kind == Step::Kind::Send) {
                std::string_view rest = step.bytes;
                while (!rest.empty()) {
                    auto written = ::send(client, rest.data(), static_cast<int>(rest.size()), sockets::NO_SIGNAL);
                    if (written <= 0)
                        break;
                    rest.remove_prefix(static_cast<std::size_t>(written));
                }
            } else if (step.kind == Step::Kind::Hold) {
                std::unique_lock lock{m_mutex};
                std::size_t needed = ++m_holds_reached;
                m_changed.wait(lock, [&] { return m_stopping || m_released >= needed; });
                if (m_stopping)
                    break;
            } else {
                linger immediate{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<char const*>(&immediate),
                             sizeof immediate);
                sockets::close(client);
                return;
            }
        }
        ::shutdown(client, sockets::SHUT_SEND);
        // Let the client close first, so that the server's close never resets unread data; a
        // client that keeps the connection open is given up on after a while.
        char sink[256];
        pollfd fd{client, POLLIN, 0};
        bool closed_by_client = false;
        while (sockets::poll(&fd, 1, 5000) > 0) {
            if (::recv(client, sink, sizeof sink, 0) <= 0) {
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

    static std::string read_request(sockets::Socket client) {
        std::string data;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos)
                    wanted = head_end + 4 + content_length(data.substr(0, head_end));
            }
            if (head_end != std::string::npos && data.size() >= wanted)
                return data;
            pollfd fd{client, POLLIN, 0};
            if (sockets::poll(&fd, 1, 10000) <= 0)
                return data;
            auto received = ::recv(client, buffer, sizeof buffer, 0);
            if (received <= 0)
                return data;
            data.append(buffer, static_cast<std::size_t>(received));
        }
    }

    static std::size_t content_length(std::string head) {
        for (auto& c : head)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos)
            return 0;
        return std::stoul(head.substr(at + 17));
    }

#ifdef _WIN32
    sockets::Socket wake_end() const {
        return m_wake;
    }
#else
    int wake_end() const {
        return m_wake[0];
    }
#endif

    sockets::Use m_sockets_in_use;
    sockets::Socket m_listener = sockets::NONE;
#ifdef _WIN32
    sockets::Socket m_wake = sockets::NONE;
    sockaddr_in m_wake_address{};
#else
    int m_wake[2] = {-1, -1};
#endif
    std::uint16_t m_port = 0;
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
inline std::uint16_t closed_port() {
    [[maybe_unused]] sockets::Use const sockets_in_use;
    sockets::Socket probe = sockets::open_tcp();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    sockets::close(probe);
    return ntohs(address.sin_port);
}

} // namespace test_support

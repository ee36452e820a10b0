/*
 * Runs the tests' loopback servers on POSIX sockets: a server listens, accepts, waits in poll for
 * input or a wake-up, then moves bytes and closes. Descriptors travel as Socket numbers and are
 * narrowed to int again at the system calls. Those opened here are close-on-exec, so a program
 * started by a test does not inherit them. Set-up failures throw, while accept, send and receive
 * report failure through their result.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace test_support::sockets {

namespace {

int fd(Socket socket) {
    return static_cast<int>(socket);
}

} // namespace

Library::Library() = default;
Library::~Library() = default;

Socket listen_on_loopback(std::uint16_t& port) {
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error("socket");
    // A fixed port stays usable right after an earlier test's connections on it.
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // The chain stops at the first failure, so one branch closes the listener for all three calls.
    // For port 0, getsockname is what fetches the port the system chose.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    port = ntohs(address.sin_port);
    return listener;
}

Socket listen_with_full_queue(std::uint16_t& port, std::vector<Socket>& held) {
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Linux keeps one connection in the queue of a listener with no backlog and drops the
    // handshakes of those that come after it, which then wait.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    // Connects until one stays pending; the completed ones are what fills the queue.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int const client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (client < 0)
            break;
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            held.push_back(client);
            continue;
        }
        // The socket is non-blocking, so a handshake under way shows as EINPROGRESS, and poll
        // answering 0 after 200 ms means it is still pending: the queue is full. This probe is
        // closed, not held, as it fills no place.
        pollfd wait{client, POLLOUT, 0};
        if (errno == EINPROGRESS && ::poll(&wait, 1, 200) == 0) {
            ::close(client);
            return listener;
        }
        held.push_back(client);
    }
    ::close(listener);
    // The clients collected so far stay in held for the caller to close.
    throw std::runtime_error("the listener's queue never filled");
}

Socket accept(Socket listener) {
    int const client = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return client < 0 ? NONE : client;
}

std::optional<std::size_t> wait_readable(std::initializer_list<Socket> sockets,
                                         std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> fds;
    for (Socket const socket : sockets)
        fds.push_back({fd(socket), POLLIN, 0});
    int const ready = ::poll(fds.data(), fds.size(), timeout ? static_cast<int>(timeout->count()) : -1);
    // revents is compared with 0 because poll also sets POLLHUP and POLLERR unasked. With several
    // sockets ready the earliest in the list wins; a time-out or a failed poll skips the loop.
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i)
        if (fds[i].revents != 0)
            return i;
    return std::nullopt;
}

std::ptrdiff_t send(Socket socket, char const* bytes, std::size_t count) {
    return ::send(fd(socket), bytes, count, MSG_NOSIGNAL);
}

std::ptrdiff_t receive(Socket socket, char* buffer, std::size_t size) {
    return ::recv(fd(socket), buffer, size, 0);
}

void shut_down_sending(Socket socket) {
    ::shutdown(fd(socket), SHUT_WR);
}

void close_with_reset(Socket socket) {
    // Lingering switched on with 0 seconds makes close drop unsent data and send a reset.
    linger immediate{1, 0};
    ::setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    ::close(fd(socket));
}

void close(Socket socket) {
    ::close(fd(socket));
}

Waker::Waker() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    m_read_end = ends[0];
    m_write_end = ends[1];
}

Waker::~Waker() {
    ::close(fd(m_read_end));
    ::close(fd(m_write_end));
}

// The byte stays in the pipe until someone reads it, so a wake that comes before the wait still
// ends it.
void Waker::wake() {
    char const byte = 0;
    (void)!::write(fd(m_write_end), &byte, 1);
}

} // namespace test_support::sockets

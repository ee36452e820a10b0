/*
 * Serves the tests' loopback connections over Winsock, where a Library must be alive before any
 * socket is made, since Winsock refuses calls before WSAStartup. handle() and number() convert
 * between the unsigned SOCKET and the signed Socket around the system calls, with INVALID_SOCKET
 * becoming NONE. Listening and waking start from the address loopback() builds, and set-up
 * failures throw.
 */
#include "support/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace test_support::sockets {

namespace {

SOCKET handle(Socket socket) {
    return static_cast<SOCKET>(socket);
}

Socket number(SOCKET socket) {
    return socket == INVALID_SOCKET ? NONE : static_cast<Socket>(socket);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

// curl and Asio start Winsock too, but only once they are first used.
Library::Library() {
    WSADATA data;
    // WSAStartup answers its error code directly, 0 for success. Throwing here means the
    // destructor never runs, so WSACleanup is called only for a start that succeeded.
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("WSAStartup");
}

Library::~Library() {
    ::WSACleanup();
}

// (SO_REUSEADDR is left alone: on Windows it would let another program take over the port.)
Socket listen_on_loopback(std::uint16_t& port) {
    SOCKET const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET)
        throw std::runtime_error("socket");
    sockaddr_in address = loopback(port);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    port = ntohs(address.sin_port);
    return number(listener);
}

Socket listen_with_full_queue(std::uint16_t&, std::vector<Socket>&) {
    // NONE tells the caller that this case cannot be had here; port and held stay untouched.
    return NONE;
}

Socket accept(Socket listener) {
    return number(::accept(handle(listener), nullptr, nullptr));
}

std::optional<std::size_t> wait_readable(std::initializer_list<Socket> sockets,
                                         std::optional<std::chrono::milliseconds> timeout) {
    std::vector<WSAPOLLFD> fds;
    for (Socket const socket : sockets)
        fds.push_back({handle(socket), POLLIN, 0});
    int const ready =
        ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout ? static_cast<int>(timeout->count()) : -1);
    // WSAPoll reports POLLHUP and POLLERR without being asked, so a closed connection counts as
    // readable too. A result of 0 or SOCKET_ERROR skips the loop and ends in nullopt.
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i)
        if (fds[i].revents != 0)
            return i;
    return std::nullopt;
}

std::ptrdiff_t send(Socket socket, char const* bytes, std::size_t count) {
    // Winsock takes lengths as int, so count must fit in one; a failure comes back as
    // SOCKET_ERROR, which is -1.
    return ::send(handle(socket), bytes, static_cast<int>(count), 0);
}

std::ptrdiff_t receive(Socket socket, char* buffer, std::size_t size) {
    return ::recv(handle(socket), buffer, static_cast<int>(size), 0);
}

void shut_down_sending(Socket socket) {
    ::shutdown(handle(socket), SD_SEND);
}

void close_with_reset(Socket socket) {
    linger immediate{1, 0};
    ::setsockopt(handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<char const*>(&immediate), sizeof immediate);
    ::closesocket(handle(socket));
}

void close(Socket socket) {
    ::closesocket(handle(socket));
}

Waker::Waker() {
    SOCKET const socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets bind choose, getsockname then learns the port, and only after that can connect
    // name the socket's own address.
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    if (socket == INVALID_SOCKET || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("wake socket");
    // Connected to itself: the one socket both sends the wake-up and receives it.
    m_read_end = number(socket);
    m_write_end = m_read_end;
}

// Both ends are one socket, so it is closed once.
Waker::~Waker() {
    ::closesocket(handle(m_read_end));
}

void Waker::wake() {
    char const byte = 0;
    ::send(handle(m_write_end), &byte, 1, 0);
}

} // namespace test_support::sockets

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

// The few socket calls the tests' loopback servers make, over Winsock or POSIX sockets. A socket
// is held as a number wide enough for both (Winsock's SOCKET is pointer-sized).
namespace test_support::sockets {

using Socket = std::intptr_t;
inline constexpr Socket NONE = -1;

// Keeps the socket library started for its lifetime (Winsock counts its starts; POSIX has none).
class Library {
public:
    Library();
    ~Library();
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;
};

// A TCP socket listening on 127.0.0.1 at `port`, or at a port the system picks for 0; the port
// it got is written back. Throws when the port cannot be had.
Socket listen_on_loopback(std::uint16_t& port);

// A listener on 127.0.0.1 whose queue of connections waiting to be accepted is full, so that the
// system neither completes nor refuses another connection to it: the client's connect waits for
// its own time-out. The connections filling the queue are added to `held`, which the caller
// closes with the listener. NONE where the system refuses such a connection instead (Windows
// answers it with a reset).
Socket listen_with_full_queue(std::uint16_t& port, std::vector<Socket>& held);

// The next connection waiting on `listener`, or NONE.
Socket accept(Socket listener);

// Waits until one of `sockets` has something to read (or has closed); answers its index, or
// nothing when `timeout` passed first. No timeout waits for good.
std::optional<std::size_t> wait_readable(std::initializer_list<Socket> sockets,
                                         std::optional<std::chrono::milliseconds> timeout);

// Both answer the bytes moved, 0 at the end of the stream, a negative number on failure; sending
// never raises a signal for a closed connection.
std::ptrdiff_t send(Socket socket, char const* bytes, std::size_t count);
std::ptrdiff_t receive(Socket socket, char* buffer, std::size_t size);

void shut_down_sending(Socket socket);
// Closes with a reset instead of an orderly close.
void close_with_reset(Socket socket);
void close(Socket socket);

// Wakes a thread that waits in wait_readable() on readable(): a pipe on POSIX; Windows waits on
// sockets only, so there a datagram to a loopback socket.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(Waker const&) = delete;
    Waker& operator=(Waker const&) = delete;

    Socket readable() const { return m_read_end; }
    void wake();

private:
    Socket m_read_end = NONE;
    Socket m_write_end = NONE;
};

} // namespace test_support::sockets

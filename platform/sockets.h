#pragma once

#include <cstdint>

// What the transfer needs of the system's sockets beyond what Asio does.
namespace platform {

// A socket as the system names it: a descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;
enum class SocketWait { Read, Write };
// Whether the socket is ready for `wait` at this moment (an error or a hang-up counts as ready).
bool socket_ready(SocketHandle socket, SocketWait wait);
// Closes a socket; answers 0, or -1 when the system refused, as curl's close callback does.
int close_socket(SocketHandle socket);

} // namespace platform

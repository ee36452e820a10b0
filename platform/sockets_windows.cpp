#include "platform/sockets.h"

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

namespace platform {

bool socket_ready(SocketHandle socket, SocketWait wait) {
    WSAPOLLFD probe{};
    probe.fd = static_cast<SOCKET>(socket);
    probe.events = wait == SocketWait::Read ? POLLRDNORM : POLLWRNORM;
    return ::WSAPoll(&probe, 1, 0) > 0;
}

int close_socket(SocketHandle socket) {
    return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : -1;
}

} // namespace platform

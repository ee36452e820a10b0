/*
 * Polls one descriptor without waiting, and closes descriptors.
 */
#include "platform/sockets.h"

#include <poll.h>
#include <unistd.h>

namespace platform {

bool socket_ready(SocketHandle socket, SocketWait wait) {
    pollfd probe{static_cast<int>(socket), static_cast<short>(wait == SocketWait::Read ? POLLIN : POLLOUT), 0};
    // The zero timeout returns at once; a failed poll (-1) counts as not ready.
    return ::poll(&probe, 1, 0) > 0;
}

int close_socket(SocketHandle socket) {
    return ::close(static_cast<int>(socket));
}

} // namespace platform

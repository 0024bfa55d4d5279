// An httplib server (plain or TLS) whose listening socket can be closed from another thread at
// any time. httplib's own stop() does nothing until the accept loop runs, so a stop that comes
// early (a Ctrl-C during start-up) would be lost; closing the listening socket works at any
// time: a loop that has not started yet finds no socket and ends at once.
//
// Also the socket options both of the node's servers bind with.
//
// Thread-safety: close_listener may be called from any thread, once or more.
#pragma once

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace server_config_web {

template <class Base>
class ClosableServer : public Base {
  public:
    using Base::Base;

    void close_listener() {
        const socket_t sock = this->svr_sock_.exchange(INVALID_SOCKET);
        if (sock == INVALID_SOCKET) {
            return;
        }
#ifdef _WIN32
        ::shutdown(sock, SD_BOTH);
        ::closesocket(sock);
#else
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
#endif
    }
};

// Exclusive use of the port: another process listening on it makes the bind fail instead of
// sharing the port (httplib's default would allow SO_REUSEPORT sharing). For httplib's
// set_socket_options.
inline void exclusive_port_options(socket_t sock) {
#ifdef _WIN32
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
#else
    // SO_REUSEADDR only lets a restarted node take the port back from connections that are
    // still closing; it never lets two listeners share it.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

}  // namespace server_config_web

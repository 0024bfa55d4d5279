#include "server_config_web/connection_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace server_config_web {

bool send_whole(socket_t sock, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

socket_t duplicate_connection(socket_t sock) {
    const int copy = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? INVALID_SOCKET : copy;
}

void stop_connection(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
}

void close_connection(socket_t sock) {
    ::close(sock);
}

}  // namespace server_config_web

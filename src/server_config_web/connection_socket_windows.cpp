#include "server_config_web/connection_socket.hpp"

#include <winsock2.h>
#include <windows.h>


namespace server_config_web {

bool send_whole(socket_t sock, std::string_view bytes) {
    while (!bytes.empty()) {
        const int chunk = bytes.size() > 65536 ? 65536 : static_cast<int>(bytes.size());
        const int sent = ::send(sock, bytes.data(), chunk, 0);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A socket handle of this same process, from the socket's own protocol information.
socket_t duplicate_connection(socket_t sock) {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(sock, ::GetCurrentProcessId(), &info) != 0) {
        return INVALID_SOCKET;
    }
    return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void stop_connection(socket_t sock) {
    ::shutdown(sock, SD_BOTH);
}

void close_connection(socket_t sock) {
    ::closesocket(sock);
}

}  // namespace server_config_web

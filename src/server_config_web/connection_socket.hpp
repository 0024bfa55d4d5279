// The few things the listeners do with an accepted connection's socket themselves, before or
// beside cpp-httplib: its two endpoints, a raw answer written whole, a second handle on it
// that can stop it from another thread, and closing.
//
// Per-OS code: connection_socket_posix.cpp, connection_socket_windows.cpp.
//
// Thread-safety: free functions of their arguments.
#pragma once

#include <httplib.h>

#include <optional>
#include <string_view>

#include "server_config_web/caller_account.hpp"

namespace server_config_web {

// The connection's far end and near end, numeric, as cpp-httplib would report them;
// nullopt when the system cannot tell (the peer already gone).
struct ConnectionEndpoints {
    TcpEndpoint caller;
    TcpEndpoint listener;
};
std::optional<ConnectionEndpoints> connection_endpoints(socket_t sock);

// Writes `bytes` whole, bounded by the socket's send time-out; false when it could not.
bool send_whole(socket_t sock, std::string_view bytes);

// A second handle on the same connection, which stays valid after the first is closed, so that
// another thread may stop the connection without ever reaching a socket that reused its
// number. INVALID_SOCKET when the system refuses one.
socket_t duplicate_connection(socket_t sock);

// Ends both directions of the connection: a read or write blocked on any handle of it returns
// at once. The handle stays open.
void stop_connection(socket_t sock);

// Closes this handle (the connection ends once every handle of it is closed).
void close_connection(socket_t sock);

}  // namespace server_config_web

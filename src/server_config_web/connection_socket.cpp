#include "server_config_web/connection_socket.hpp"

// httplib.h brings each system's socket headers (winsock2 and ws2tcpip on Windows).
#include <httplib.h>

#include <string>

namespace server_config_web {

namespace {

// A numeric address and port; an IPv4 address mapped into IPv6 in its IPv4 form, as
// cpp-httplib writes a request's addresses.
std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) == nullptr) {
            return std::nullopt;
        }
        return TcpEndpoint{text, ntohs(v4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            if (::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof(text)) == nullptr) {
                return std::nullopt;
            }
        } else if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) == nullptr) {
            return std::nullopt;
        }
        return TcpEndpoint{text, ntohs(v6.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ConnectionEndpoints> connection_endpoints(socket_t sock) {
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t peer_size = sizeof(peer);
    socklen_t local_size = sizeof(local);
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        return std::nullopt;
    }
    auto caller = endpoint_of(peer);
    auto listener = endpoint_of(local);
    if (!caller || !listener) {
        return std::nullopt;
    }
    return ConnectionEndpoints{*caller, *listener};
}

}  // namespace server_config_web

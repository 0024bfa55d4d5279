// Asking the Linux kernel directly for the owner of one TCP socket, named by its two ends,
// through the socket-diagnostics netlink interface (NETLINK_SOCK_DIAG). The kernel finds the
// socket in its connection hash, so the answer costs the same however many sockets the
// machine has; reading /proc/net/tcp (socket_table.hpp) costs a pass over all of them, and a
// busy machine, or a dashboard under load, easily holds tens of thousands of closed
// connections waiting out their time.
//
// Any local account may ask this of the kernel: it answers about the network namespace of the
// asking process, as the socket tables do.
//
// Thread-safety: each call opens, uses and closes its own netlink socket.
#pragma once

#include <cstdint>
#include <optional>

#include "server_config_web/socket_table.hpp"

namespace server_config_web {

// The columns of the kernel's answer that matter here (as in a socket table row).
struct SocketOwner {
    std::uint32_t uid = 0;    // owner of the socket's inode (0 too when there is no inode)
    std::uint64_t inode = 0;  // 0 for a socket no process holds any more
};

// The socket whose local end is `local` and whose remote end is `remote`. nullopt when the
// kernel does not know it, or cannot be asked (not Linux, netlink refused, no answer within a
// second): the caller then falls back to the socket tables.
std::optional<SocketOwner> query_socket_owner(const SocketAddress& local,
                                              const SocketAddress& remote);

}  // namespace server_config_web

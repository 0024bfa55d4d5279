// The owner of one TCP socket from the kernel's socket diagnostics (Linux); elsewhere no
// answer, so that callers use their other means.
#include "server_config_web/socket_owner_query.hpp"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "support/file_descriptor.hpp"
#endif

namespace server_config_web {

#if defined(__linux__)

namespace {

bool ipv4_mapped(const SocketAddress& address) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.bytes.data(), prefix, sizeof prefix) == 0;
}

// One end in the request's form: the port in network order, the address as four 32-bit
// words as they lie in memory (network order), the IPv4 address alone in the first word.
void fill_end(const SocketAddress& end, bool ipv4, __be16& port, __be32 (&words)[4]) {
    port = htons(static_cast<std::uint16_t>(end.port));
    std::memset(words, 0, sizeof words);
    if (ipv4) {
        std::memcpy(&words[0], end.bytes.data() + 12, 4);
    } else {
        std::memcpy(words, end.bytes.data(), 16);
    }
}

}  // namespace

std::optional<SocketOwner> query_socket_owner(const SocketAddress& local,
                                              const SocketAddress& remote) {
    if (local.port <= 0 || local.port > 65535 || remote.port <= 0 || remote.port > 65535) {
        return std::nullopt;
    }
    const support::FileDescriptor channel(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (channel.get() < 0) {
        return std::nullopt;
    }
    // A kernel that never answers must not hold a dashboard worker.
    const timeval wait{1, 0};
    (void)::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    // IPv4 connections, and IPv6 sockets speaking IPv4 through mapped addresses, are found by
    // their IPv4 ends.
    const bool ipv4 = ipv4_mapped(local) && ipv4_mapped(remote);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    fill_end(local, ipv4, message.request.id.idiag_sport, message.request.id.idiag_src);
    fill_end(remote, ipv4, message.request.id.idiag_dport, message.request.id.idiag_dst);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(channel.get(), &message, sizeof message, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }

    alignas(nlmsghdr) unsigned char answer[8192];
    ssize_t received = -1;
    do {
        received = ::recv(channel.get(), answer, sizeof answer, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
        return std::nullopt;
    }
    int remaining = static_cast<int>(received);
    for (auto* part = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(part, remaining);
         part = NLMSG_NEXT(part, remaining)) {
        if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // NLMSG_ERROR (no such socket) or anything unexpected: no answer.
            return std::nullopt;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
        // The kernel matched the ends; checking them again costs nothing and keeps a wrong
        // socket from ever naming an account.
        if (found->id.idiag_sport != message.request.id.idiag_sport ||
            found->id.idiag_dport != message.request.id.idiag_dport) {
            return std::nullopt;
        }
        return SocketOwner{found->idiag_uid, found->idiag_inode};
    }
    return std::nullopt;
}

#else

std::optional<SocketOwner> query_socket_owner(const SocketAddress&, const SocketAddress&) {
    return std::nullopt;
}

#endif

}  // namespace server_config_web

// Reading the Linux kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6), which list
// every TCP socket of the network namespace with its two endpoints, its state, the user id of
// its owner and its inode. The dashboard uses them to learn which account the client end of a
// loopback connection belongs to (caller_account.hpp).
//
// Addresses are kept in their IPv6 form: an IPv4 address becomes its IPv4-mapped address
// (::ffff:a.b.c.d), so that a row of tcp and a row of tcp6 describe the same peer alike. The
// kernel prints each 32-bit word of an address in the byte order of the machine it runs on,
// so a line is read back in that same order: the tables are meant to be read on the machine
// that wrote them.
//
// Thread-safety: pure functions, apart from reading the file they are given.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace server_config_web {

// One end of a TCP connection: the address in IPv6 form (IPv4 mapped) and the port.
struct SocketAddress {
    std::array<unsigned char, 16> bytes{};
    int port = 0;

    bool operator==(const SocketAddress&) const = default;
};

// A numeric IPv4 ("127.0.0.1") or IPv6 ("::1", "::ffff:127.0.0.1") address and a port, as
// cpp-httplib reports a connection's ends. nullopt for anything else (a name, a bad port).
std::optional<SocketAddress> socket_address(std::string_view numeric_address, int port);

// The columns of one socket table row that matter here.
struct SocketTableRow {
    SocketAddress local;
    SocketAddress remote;
    int state = 0;               // the kernel's TCP state: 1 established, 6 time-wait, 10 listen
    std::uint32_t uid = 0;       // owner of the socket's inode (0 too when there is no inode)
    std::uint64_t inode = 0;     // 0 for a socket no process holds any more
};

// One line of /proc/net/tcp or /proc/net/tcp6; nullopt for the heading line and for anything
// that is not a well-formed row.
std::optional<SocketTableRow> parse_socket_table_line(std::string_view line);

// The first row of `table` whose local end is `local` and whose remote end is `remote`.
// Reading stops at that row. nullopt when there is none, or when the table cannot be read.
std::optional<SocketTableRow> find_socket_row(const std::filesystem::path& table,
                                              const SocketAddress& local,
                                              const SocketAddress& remote);

}  // namespace server_config_web

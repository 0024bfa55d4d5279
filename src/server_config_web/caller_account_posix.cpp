// The account behind a dashboard connection on Linux (the kernel's socket diagnostics, else
// its socket tables) and macOS
// (the sockets of the processes this one may inspect); the allowed accounts from the user
// database.
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "server_config_web/caller_account.hpp"
#include "server_config_web/socket_owner_query.hpp"
#include "server_config_web/socket_table.hpp"

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>

#include <cstring>
#endif

namespace server_config_web {

namespace {

// The user id of `name` in the user database; nullopt when there is no such user or the
// database cannot be read.
std::optional<uid_t> user_id_of_name(const std::string& name) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        return found->pw_uid;
    }
}

// A user name, else a numeric id ("1001"), as an account; a name wins over a number, as with
// chown.
std::optional<AccountId> account_of(const std::string& entry) {
    if (const auto uid = user_id_of_name(entry)) {
        return std::to_string(*uid);
    }
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), number);
    if (error != std::errc() || end != entry.data() + entry.size() ||
        number == static_cast<std::uint32_t>(-1)) {
        return std::nullopt;
    }
    return std::to_string(number);
}

#if defined(__linux__)

// The socket tables, IPv4 first (the dashboard listens on 127.0.0.1); a client using an IPv6
// socket shows in the second one with its IPv4-mapped address.
constexpr const char* kSocketTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

std::optional<AccountId> owner_in_socket_tables(const SocketAddress& caller,
                                                const SocketAddress& dashboard) {
    // The kernel's direct answer first: it does not grow with the number of sockets. The
    // tables stay the fall-back for kernels without socket diagnostics.
    if (const auto owner = query_socket_owner(caller, dashboard)) {
        if (owner->inode == 0) {
            return std::nullopt;
        }
        return std::to_string(owner->uid);
    }
    for (const char* table : kSocketTables) {
        const auto row = find_socket_row(table, caller, dashboard);
        if (!row) {
            continue;
        }
        // A socket that no process holds any more (its program closed it right after sending)
        // is listed with no inode and the user id 0: it has no owner left to tell.
        if (row->inode == 0) {
            return std::nullopt;
        }
        return std::to_string(row->uid);
    }
    return std::nullopt;
}

#elif defined(__APPLE__)

// One end of a socket as the kernel reports it (the two ends are unions of different types,
// with the same members): an IPv4 address becomes its IPv4-mapped IPv6 form, as
// socket_address gives it.
template <typename End>
SocketAddress address_of(const in_sockinfo& info, const End& where, int port) {
    SocketAddress address;
    address.port = ntohs(static_cast<std::uint16_t>(port));
    if (info.insi_vflag & INI_IPV4) {
        address.bytes[10] = 0xff;
        address.bytes[11] = 0xff;
        std::memcpy(address.bytes.data() + 12, &where.ina_46.i46a_addr4, 4);
    } else {
        std::memcpy(address.bytes.data(), &where.ina_6, 16);
    }
    return address;
}

// Looks through the TCP sockets of every process this one may inspect; the socket's owner is
// the account. Processes of other accounts cannot be inspected by an unprivileged node, so
// their sockets are never found.
std::optional<AccountId> owner_among_processes(const SocketAddress& caller,
                                               const SocketAddress& dashboard) {
    const int wanted = proc_listallpids(nullptr, 0);
    if (wanted <= 0) {
        return std::nullopt;
    }
    std::vector<pid_t> pids(static_cast<std::size_t>(wanted) + 64);
    const int listed = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    for (int i = 0; i < listed; ++i) {
        const int size = proc_pidinfo(pids[i], PROC_PIDLISTFDS, 0, nullptr, 0);
        if (size <= 0) {
            continue;
        }
        std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo));
        const int filled = proc_pidinfo(pids[i], PROC_PIDLISTFDS, 0, fds.data(),
                                        static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
        for (int f = 0; f < filled / static_cast<int>(sizeof(proc_fdinfo)); ++f) {
            if (fds[f].proc_fdtype != PROX_FDTYPE_SOCKET) {
                continue;
            }
            socket_fdinfo info{};
            if (proc_pidfdinfo(pids[i], fds[f].proc_fd, PROC_PIDFDSOCKETINFO, &info,
                               sizeof(info)) != static_cast<int>(sizeof(info)) ||
                info.psi.soi_kind != SOCKINFO_TCP) {
                continue;
            }
            const in_sockinfo& ends = info.psi.soi_proto.pri_tcp.tcpsi_ini;
            if (address_of(ends, ends.insi_laddr, ends.insi_lport) == caller &&
                address_of(ends, ends.insi_faddr, ends.insi_fport) == dashboard) {
                return std::to_string(info.psi.soi_stat.vst_uid);
            }
        }
    }
    return std::nullopt;
}

#endif

}  // namespace

DashboardAccounts dashboard_accounts(const std::vector<std::string>& named) {
    DashboardAccounts accounts;
    accounts.allowed.insert(std::to_string(geteuid()));
    accounts.allowed.insert("0");
    for (const auto& entry : named) {
        if (const auto account = account_of(entry)) {
            accounts.allowed.insert(*account);
        } else {
            accounts.unknown.push_back(entry);
        }
    }
    return accounts;
}

std::optional<AccountId> connection_account(const TcpEndpoint& caller,
                                            const TcpEndpoint& dashboard) {
    const auto from = socket_address(caller.address, caller.port);
    const auto to = socket_address(dashboard.address, dashboard.port);
    if (!from || !to) {
        return std::nullopt;
    }
#if defined(__linux__)
    return owner_in_socket_tables(*from, *to);
#elif defined(__APPLE__)
    return owner_among_processes(*from, *to);
#else
    // No way to tell on this system: nobody is let in rather than everybody.
    return std::nullopt;
#endif
}

}  // namespace server_config_web

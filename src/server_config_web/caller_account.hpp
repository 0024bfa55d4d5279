// Which account of this machine a connection to the dashboard comes from, and which accounts
// may use the dashboard.
//
// The dashboard listens on the loopback interface, which every local account (and every
// program of every account) can reach. The kernel knows which account holds the client end of
// each connection: on Linux the socket diagnostics answer for one socket
// (socket_owner_query.hpp), and the socket tables list the owner of each socket
// (socket_table.hpp) where they cannot; on macOS the sockets of the processes the node may inspect are looked
// through; on Windows the extended TCP table names the owning process, whose token names its
// user (or, for a process of another account, the system's list of processes, which every
// account may read). When the owner cannot be found, there is no account: the caller is
// refused.
//
// The accounts allowed are the node's own (the account the process runs as), the machine's
// administrator (root; LocalSystem on Windows) and the accounts named in
// QUARVIX_DASHBOARD_USERS, for a node run as a service under an account of its own.
//
// Caveats of the lookup, each ending in a refusal, never in a wrong account: a client that
// closed its socket before the request was read has no owner left; on macOS a node that is not
// run by the administrator cannot inspect other accounts' processes, so the accounts named in
// QUARVIX_DASHBOARD_USERS are recognised there only when the node may.
//
// Per-OS code: caller_account_posix.cpp (Linux, macOS), caller_account_windows.cpp.
//
// Thread-safety: every function may be called from any thread; DashboardAccounts is a value.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace server_config_web {

// An account of the system: the user id in decimal on POSIX systems ("1000"), the text form of
// the user's SID on Windows ("S-1-5-21-...").
using AccountId = std::string;

// One end of a TCP connection as cpp-httplib reports it: a numeric address and a port.
struct TcpEndpoint {
    std::string address;
    int port = -1;
};

// The accounts that may use the dashboard.
struct DashboardAccounts {
    std::set<AccountId> allowed;
    // Entries of the setting that name no account of this machine (left out of `allowed`).
    std::vector<std::string> unknown;

    bool allows(const std::optional<AccountId>& account) const {
        return account && allowed.count(*account) > 0;
    }
};

// The node's own account, the administrator and each entry of `named` (user names, or numeric
// ids on POSIX systems and SIDs on Windows) that names an account.
DashboardAccounts dashboard_accounts(const std::vector<std::string>& named);

// The account that holds the client end of the connection from `caller` to `dashboard` (the
// addresses as this process sees them); nullopt when it cannot be determined.
std::optional<AccountId> connection_account(const TcpEndpoint& caller,
                                            const TcpEndpoint& dashboard);

}  // namespace server_config_web

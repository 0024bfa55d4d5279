// The account behind a dashboard connection on Windows: the extended TCP table names the
// process that owns the client end, and that process's token (or, for a process this one may
// not open, the system's list of processes) names its user. The allowed
// accounts come from the node's own token and the account database.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wtsapi32.h>

#include <cstring>
#include <memory>
#include <vector>

#include "server_config_web/caller_account.hpp"
#include "server_config_web/socket_table.hpp"

// GetExtendedTcpTable lives in iphlpapi, the list of processes in wtsapi32, the token and SID
// calls in advapi32.
#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "wtsapi32.lib")
#pragma comment(lib, "advapi32.lib")
#endif

namespace server_config_web {

namespace {

// The LocalSystem account, the administrator of the machine for a service.
constexpr const char* kLocalSystem = "S-1-5-18";

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string result(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring widen(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::wstring result(static_cast<std::size_t>(size - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    return result;
}

std::optional<AccountId> sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return std::nullopt;
    }
    std::string result = narrow(text);
    LocalFree(text);
    return result;
}

// The user of a process's token.
std::optional<AccountId> process_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::optional<AccountId> account;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        account = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    CloseHandle(token);
    return account;
}

// The user of the process `pid` from the system's list of processes, which every account may
// read: what a node run as a service under an account of its own (LocalService) has, since it
// may not open the processes of the owner's browser.
std::optional<AccountId> listed_user_of_process(DWORD pid) {
    WTS_PROCESS_INFOW* processes = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) {
        return std::nullopt;
    }
    std::optional<AccountId> account;
    for (DWORD i = 0; i < count; ++i) {
        if (processes[i].ProcessId == pid && processes[i].pUserSid != nullptr) {
            account = sid_text(processes[i].pUserSid);
            break;
        }
    }
    WTSFreeMemory(processes);
    return account;
}

// The user of the process `pid`: from its token when this process may open it, else from the
// list of processes; nothing when the process is gone.
std::optional<AccountId> user_of_process(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return listed_user_of_process(pid);
    }
    auto account = process_user(process);
    CloseHandle(process);
    return account ? account : listed_user_of_process(pid);
}

// The whole extended TCP table of `family` with owning process ids.
std::vector<unsigned char> tcp_table(ULONG family) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                                 FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (status == NO_ERROR) {
            return buffer;
        }
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            return {};
        }
        buffer.resize(size + 4096);  // the table may grow between the two calls
        size = static_cast<DWORD>(buffer.size());
    }
    return {};
}

SocketAddress ipv4_end(DWORD address, DWORD port) {
    SocketAddress end;
    end.bytes[10] = 0xff;
    end.bytes[11] = 0xff;
    std::memcpy(end.bytes.data() + 12, &address, 4);
    end.port = ntohs(static_cast<u_short>(port));
    return end;
}

SocketAddress ipv6_end(const UCHAR* address, DWORD port) {
    SocketAddress end;
    std::memcpy(end.bytes.data(), address, 16);
    end.port = ntohs(static_cast<u_short>(port));
    return end;
}

// The process that owns the socket whose local end is `caller` and remote end `dashboard`.
std::optional<DWORD> owning_process(const SocketAddress& caller, const SocketAddress& dashboard) {
    const auto table4 = tcp_table(AF_INET);
    if (!table4.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table4.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (ipv4_end(row.dwLocalAddr, row.dwLocalPort) == caller &&
                ipv4_end(row.dwRemoteAddr, row.dwRemotePort) == dashboard) {
                return row.dwOwningPid;
            }
        }
    }
    const auto table6 = tcp_table(AF_INET6);
    if (!table6.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table6.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (ipv6_end(row.ucLocalAddr, row.dwLocalPort) == caller &&
                ipv6_end(row.ucRemoteAddr, row.dwRemotePort) == dashboard) {
                return row.dwOwningPid;
            }
        }
    }
    return std::nullopt;
}

// An account name ("alice", "MACHINE\\alice") or a SID's text form.
std::optional<AccountId> account_of(const std::string& entry) {
    const std::wstring wide = widen(entry);
    if (wide.empty()) {
        return std::nullopt;
    }
    PSID parsed = nullptr;
    if (ConvertStringSidToSidW(wide.c_str(), &parsed)) {
        auto account = sid_text(parsed);
        LocalFree(parsed);
        return account;
    }
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> sid(sid_size);
    std::vector<wchar_t> domain(domain_size + 1);
    if (!LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_size, &use) ||
        use != SidTypeUser) {
        return std::nullopt;
    }
    return sid_text(sid.data());
}

}  // namespace

DashboardAccounts dashboard_accounts(const std::vector<std::string>& named) {
    DashboardAccounts accounts;
    if (const auto own = process_user(GetCurrentProcess())) {
        accounts.allowed.insert(*own);
    }
    accounts.allowed.insert(kLocalSystem);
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
    const auto pid = owning_process(*from, *to);
    if (!pid || *pid == 0) {
        return std::nullopt;
    }
    return user_of_process(*pid);
}

}  // namespace server_config_web

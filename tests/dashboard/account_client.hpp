// One raw HTTP request to a loopback port, sent by a child process that first becomes another
// account (setgroups, setgid, setuid), as a program of another user of the machine would send
// it. The child uses system calls only (the test process has threads), reads the whole answer
// (the request asks for "Connection: close") and hands it back through a pipe.
//
// Switching accounts needs the test to run as root; where it cannot (not root, or an account
// this user namespace does not map), `switched` is false and `reason` says why, so the test
// can skip. Used by one test thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace dashboard_test {

struct AccountAnswer {
    bool switched = false;
    std::string reason;  // why the account could not be taken
    int status = 0;      // 0: no answer
    std::string raw;     // the whole answer, head and body

    std::string body() const {
        const auto end = raw.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : raw.substr(end + 4);
    }
};

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account `name` of the user database, else nullopt.
inline std::optional<Account> account_named(const char* name) {
    const passwd* entry = getpwnam(name);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return Account{entry->pw_uid, entry->pw_gid};
}

// A request with the headers the dashboard checks, "Connection: close" and `body` (none when
// `content_type` is empty and `body` too).
inline std::string raw_request(const std::string& method, int port,
                               const std::string& content_type = "",
                               const std::string& body = "") {
    std::string request = method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (!content_type.empty()) {
        request += "Content-Type: " + content_type + "\r\n";
    }
    if (method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return request + "\r\n" + body;
}

// Sends `request` to 127.0.0.1:{port} as `account`; over an IPv6 socket (to ::ffff:127.0.0.1)
// when `ipv6_socket` is set.
inline AccountAnswer send_as(const Account& account, int port, const std::string& request,
                             bool ipv6_socket = false) {
    AccountAnswer answer;
    int channel[2];
    if (pipe(channel) != 0) {
        answer.reason = "pipe failed";
        return answer;
    }
    fcntl(channel[0], F_SETFD, FD_CLOEXEC);
    fcntl(channel[1], F_SETFD, FD_CLOEXEC);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);

    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const int out = channel[1];
        // First byte: 'S' once the account is taken, 'E' when it cannot be.
        if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0 ||
            getuid() != account.uid) {
            (void)!write(out, "E", 1);
            _exit(3);
        }
        (void)!write(out, "S", 1);
        const int sock = socket(ipv6_socket ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int connected =
            ipv6_socket ? connect(sock, reinterpret_cast<const sockaddr*>(&v6), sizeof v6)
                        : connect(sock, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
        if (sock < 0 || connected != 0) {
            _exit(4);
        }
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = write(sock, request.data() + sent, request.size() - sent);
            if (n <= 0) {
                _exit(5);
            }
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(sock, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            (void)!write(out, buffer, static_cast<std::size_t>(n));
        }
        _exit(0);
    }
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        answer.reason = "fork failed";
        return answer;
    }
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (received.empty() || received[0] != 'S') {
        answer.reason = "this machine cannot switch to uid " + std::to_string(account.uid) +
                        (geteuid() != 0 ? " (the tests do not run as root)" : "");
        return answer;
    }
    answer.switched = true;
    answer.raw = received.substr(1);
    if (answer.raw.compare(0, 9, "HTTP/1.1 ") == 0 && answer.raw.size() >= 12) {
        answer.status = std::stoi(answer.raw.substr(9, 3));
    }
    return answer;
}

}  // namespace dashboard_test

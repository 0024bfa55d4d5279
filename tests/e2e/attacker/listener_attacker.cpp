// What a hostile program of another account (or of another machine) does to one of the node's
// listeners, for the attack suite (tests/e2e/listener_attack_test.cpp), which starts it under
// another account. One attack per run:
//
//   listener_attacker unended-line PORT    one request line that never ends (up to 1 GiB)
//   listener_attacker headers PORT         100 000 header lines, then the head's end
//   listener_attacker huge-head PORT       1 GiB of 8 KiB header lines
//   listener_attacker slow PORT N          N connections, each sending one byte a second
//   listener_attacker idle PORT N          N connections that send nothing
//
// The first three print "sent BYTES answer STATUS" (STATUS 0: the connection ended with no
// answer) once the listener stopped them or all was sent. The last two print "ready OPEN"
// once every connection was made (OPEN: how many the listener left open), then hold their
// connections until standard input ends, and print "held OPEN" (those still open then).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long long kGiB = 1024LL * 1024 * 1024;

int connect_to(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(sock);
        return -1;
    }
    // A listener that stops reading without closing must not hold the attack for ever.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return sock;
}

// The status of whatever answer arrived (0: none).
int answer_status(int sock) {
    char head[64] = {};
    const ssize_t got = ::recv(sock, head, sizeof(head) - 1, 0);
    int status = 0;
    if (got > 12 && std::sscanf(head, "HTTP/1.%*c %d", &status) == 1) {
        return status;
    }
    return 0;
}

// Sends `start`, then `filler` again and again until `total` bytes went out or the listener
// stopped taking them; then `end`.
int flood(int port, const std::string& start, const std::string& filler, long long total,
          const std::string& end) {
    const int sock = connect_to(port);
    if (sock < 0) {
        std::printf("sent 0 answer 0\n");
        return 0;
    }
    long long sent = 0;
    bool open = ::send(sock, start.data(), start.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(start.size());
    sent += open ? static_cast<long long>(start.size()) : 0;
    while (open && sent < total) {
        const ssize_t n = ::send(sock, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            open = false;
            break;
        }
        sent += n;
    }
    if (open && !end.empty()) {
        const ssize_t n = ::send(sock, end.data(), end.size(), MSG_NOSIGNAL);
        sent += n > 0 ? n : 0;
    }
    ::shutdown(sock, SHUT_WR);
    const int status = answer_status(sock);
    ::close(sock);
    std::printf("sent %lld answer %d\n", sent, status);
    return 0;
}

// True when the listener has not closed `sock`: whatever it answered is read and dropped,
// and no end of the connection follows.
bool still_open(int sock) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

int count_open(const std::vector<int>& socks) {
    int open = 0;
    for (int sock : socks) {
        open += sock >= 0 && still_open(sock) ? 1 : 0;
    }
    return open;
}

// True once standard input has ended (the suite closes it to end the attack).
bool told_to_stop(int wait_ms) {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    if (::poll(&entry, 1, wait_ms) <= 0) {
        return false;
    }
    char buffer[64];
    return ::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0;
}

int hold(int port, int count, bool slow) {
    // As many descriptors as the system lets this account have.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> socks;
    socks.reserve(static_cast<std::size_t>(count));
    const std::string first = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int i = 0; i < count; ++i) {
        const int sock = connect_to(port);
        if (sock >= 0 && slow) {
            ::send(sock, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        socks.push_back(sock);
    }
    std::printf("ready %d\n", count_open(socks));
    std::fflush(stdout);
    while (!told_to_stop(1000)) {
        if (slow) {
            for (int sock : socks) {
                if (sock >= 0) {
                    ::send(sock, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
    }
    std::printf("held %d\n", count_open(socks));
    for (int sock : socks) {
        if (sock >= 0) {
            ::close(sock);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: listener_attacker ATTACK PORT [COUNT]\n");
        return 2;
    }
    const std::string attack = argv[1];
    const int port = std::atoi(argv[2]);
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (attack == "unended-line") {
        return flood(port, "GET /", std::string(64 * 1024, 'a'), kGiB, "");
    }
    if (attack == "headers") {
        std::string many;
        for (int i = 0; i < 1000; ++i) {
            many += "X-Filler-" + std::to_string(i) + ": v\r\n";
        }
        // 100 rounds of 1 000 header lines.
        return flood(port, "GET / HTTP/1.1\r\n" + host, many,
                     static_cast<long long>(many.size()) * 100, "\r\n");
    }
    if (attack == "huge-head") {
        const std::string line = "X-Filler: " + std::string(8 * 1024 - 12, 'v') + "\r\n";
        return flood(port, "GET / HTTP/1.1\r\n" + host, line, kGiB, "\r\n");
    }
    if (attack == "slow" || attack == "idle") {
        return hold(port, count, attack == "slow");
    }
    std::fprintf(stderr, "listener_attacker: unknown attack %s\n", attack.c_str());
    return 2;
}

// The dashboard port of the nodes an end-to-end test process starts. CTest runs the end-to-end
// tests side by side, each in a process of its own; each such process takes a port of its own
// once, below the kernel's ephemeral range (which bind(0) and outgoing connections draw from),
// and holds an exclusive lock on it for its whole life, so two tests never share one. A port some
// other program listens on is passed over. NodeProcess hands it to every program it starts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace e2e {

namespace detail {

inline constexpr int kFirstTestPort = 15040;
inline constexpr int kTestPortCount = 500;
inline constexpr const char* kPortLockDir = "/tmp/quarvix-test-ports";

// Whether nothing listens on 127.0.0.1:port right now.
inline bool port_is_free(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return false;
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return free;
}

// The first port whose lock this process gets and that nothing listens on. The lock's file
// descriptor stays open (and the lock held) until the process ends.
inline int take_test_port() {
    mkdir(kPortLockDir, 01777);
    chmod(kPortLockDir, 01777);
    for (int port = kFirstTestPort; port < kFirstTestPort + kTestPortCount; ++port) {
        const std::filesystem::path lock_path =
            std::filesystem::path(kPortLockDir) / std::to_string(port);
        const int lock = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0)
            continue;
        if (flock(lock, LOCK_EX | LOCK_NB) == 0 && port_is_free(port))
            return port;
        close(lock);
    }
    throw std::runtime_error("no free dashboard port for this test in 15040..15539");
}

}  // namespace detail

// This test process's dashboard port.
inline int dashboard_port() {
    static const int port = detail::take_test_port();
    return port;
}

// The setting that puts a node's dashboard on that port.
inline std::string dashboard_port_setting() {
    return "QUARVIX_DASHBOARD_PORT=" + std::to_string(dashboard_port());
}

}  // namespace e2e

// The service manager's end of the notification protocol, for tests: a Unix datagram socket
// bound to a path or an abstract name ('@' first), handed to the process under test as
// NOTIFY_SOCKET. Each notification is received with its sender's process id (as the kernel
// vouches for it) and the number of descriptors it carried; those descriptors are closed at
// once, as the service manager does, which is what completes a sender's barrier.
//
// One thread at a time; the socket is closed (and its path removed) when the object goes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace test_support {

struct Notification {
    long long sender_pid = 0;
    std::string text;
    int passed_descriptors = 0;
};

class NotificationSocket {
  public:
    explicit NotificationSocket(std::string address) : address_(std::move(address)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        if (address_.empty() || address_.size() >= sizeof target.sun_path) {
            throw std::invalid_argument("bad socket address");
        }
        std::memcpy(target.sun_path, address_.data(), address_.size());
        std::size_t used = address_.size() + 1;
        if (address_.front() == '@') {
            target.sun_path[0] = '\0';
            used = address_.size();
        }
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind failed: " + address_);
        }
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &yes, sizeof yes);
    }
    ~NotificationSocket() {
        ::close(fd_);
        if (address_.front() == '/') {
            ::unlink(address_.c_str());
        }
    }
    NotificationSocket(const NotificationSocket&) = delete;
    NotificationSocket& operator=(const NotificationSocket&) = delete;

    // The value to give as NOTIFY_SOCKET.
    const std::string& address() const { return address_; }

    // The next notification, waiting for it at most `wait` (0: only one already there).
    std::optional<Notification> receive(
        std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        pollfd watch{fd_, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(wait.count())) <= 0) {
            return std::nullopt;
        }
        char text[4096];
        iovec piece{text, sizeof text};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            return std::nullopt;
        }
        Notification received;
        received.text.assign(text, static_cast<std::size_t>(got));
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) {
                continue;
            }
            if (header->cmsg_type == SCM_CREDENTIALS) {
                ucred sender{};
                std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
                received.sender_pid = sender.pid;
            } else if (header->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                    ++received.passed_descriptors;
                }
            }
        }
        return received;
    }

  private:
    std::string address_;
    int fd_ = -1;
};

}  // namespace test_support

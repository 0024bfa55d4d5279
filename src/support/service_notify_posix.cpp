// Notifications on Linux (systemd): one datagram per notification on a Unix socket, sent
// without blocking; a barrier passes the write end of a pipe with SCM_RIGHTS and waits for the
// read end to see it closed.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/file_descriptor.hpp"
#include "support/service_notify.hpp"

namespace support {

namespace {

void close_on_exec(int fd) {
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// The socket address for `address` (a path, or '@' and an abstract name, whose leading byte
// becomes a zero byte and which has no terminating zero); false when it does not fit.
bool socket_address_of(const std::string& address, sockaddr_un& target, socklen_t& length) {
    std::memset(&target, 0, sizeof target);
    target.sun_family = AF_UNIX;
    if (address.size() >= sizeof target.sun_path) {
        return false;
    }
    std::memcpy(target.sun_path, address.data(), address.size());
    std::size_t used = address.size() + 1;
    if (address.front() == '@') {
        target.sun_path[0] = '\0';
        used = address.size();
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
    return true;
}

// Sends `text` to `address` as one datagram, with `passed_fd` attached unless it is -1.
bool send_notification(const std::string& address, std::string_view text, int passed_fd) {
    sockaddr_un target{};
    socklen_t length = 0;
    if (!socket_address_of(address, target, length)) {
        return false;
    }
    FileDescriptor sock(::socket(AF_UNIX, SOCK_DGRAM, 0));
    if (sock.get() < 0) {
        return false;
    }
    close_on_exec(sock.get());

    iovec piece{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = length;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed_fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passed_fd, sizeof(int));
    }
    // Never wait for a manager that does not read: a lost keep-alive is followed by another.
    int flags = MSG_DONTWAIT;
#ifdef MSG_NOSIGNAL
    flags |= MSG_NOSIGNAL;
#endif
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(sock.get(), &message, flags);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

ServiceNotifier ServiceNotifier::from_environment() {
    return ServiceNotifier(
        variable("NOTIFY_SOCKET").value_or(""),
        watchdog_for_process(variable("WATCHDOG_USEC"), variable("WATCHDOG_PID"), ::getpid()));
}

ServiceNotifier ServiceNotifier::take_from_environment() {
    ServiceNotifier notifier = from_environment();
    if (notifier.watchdog_interval()) {
        ::unsetenv("WATCHDOG_PID");
    }
    return notifier;
}

bool ServiceNotifier::notify(std::string_view state) const {
    if (!enabled()) {
        return false;
    }
    return send_notification(socket_address_, state, -1);
}

bool ServiceNotifier::ready() const {
    return notify("READY=1\nMAINPID=" + std::to_string(::getpid()));
}

bool ServiceNotifier::wait_until_received(std::chrono::milliseconds limit) const {
    if (!enabled()) {
        return false;
    }
    int ends[2];
    if (::pipe(ends) != 0) {
        return false;
    }
    close_on_exec(ends[0]);
    close_on_exec(ends[1]);
    FileDescriptor reader(ends[0]);
    {
        // Once sent, the manager holds the only other copy of the write end.
        FileDescriptor writer(ends[1]);
        if (!send_notification(socket_address_, "BARRIER=1", writer.get())) {
            return false;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watch{reader.get(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0) {
            return true;  // the write end is closed: the manager has read the barrier
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace support

/*
 * Starts one command, then sleeps on a signalfd and a datagram socket until the process it
 * currently follows has ended, and returns that process's status. `run` owns the loop and a
 * `Followed` record on its stack: read_notifications replaces the pid there, and deliver_stop
 * sends that pid the stop signal asked for. Order matters twice: signals are blocked before the
 * fork, so that no SIGCHLD is lost, and notifications are read before children are reaped, so that
 * a hand-over counts before the end of its sender. The two descriptors and the private folder
 * belong to the object, and close_all releases them.
 */
#include "container_init/main_process_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <system_error>

namespace container_init {

namespace fs = std::filesystem;

namespace {

// handled_signals adds these to the mask beside SIGCHLD, and `run` takes whatever it reads other
// than SIGCHLD as a stop request, so a signal added here is blocked and forwarded as a stop with
// no other change.
constexpr std::array<int, 4> kForwardedSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// A notification is a few short lines; a longer one is cut, which loses nothing this reads.
constexpr std::size_t kNotificationBytes = 4096;
// Descriptors a sender may pass with one notification (the barrier passes one).
constexpr std::size_t kPassedDescriptors = 16;

std::string system_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The constructor uses this one set twice, for the mask and for the signalfd. The two must match:
// a signal read but not blocked would still take its default action, and one blocked but not read
// would stay pending unseen.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (const int signal : kForwardedSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

// The parent of process `pid`, from /proc/{pid}/stat; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The parent's pid is the fourth field, near the start of the line, so a cut after 511 bytes
    // loses nothing needed here.
    char text[512];
    const ssize_t read = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (read <= 0) {
        return -1;
    }
    const std::string_view line(text, static_cast<std::size_t>(read));
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the fields
    // after it are counted from its last closing parenthesis.
    const std::size_t name_end = line.rfind(')');
    // In "42 (a b) S 7 ..." the last ')' is at index 7 and the parent's first digit at 11, hence
    // the 4. A line that ends before that digit gives -1, which equals no real pid, so the caller
    // refuses the process.
    if (name_end == std::string_view::npos || name_end + 4 >= line.size()) {
        return -1;
    }
    const std::string_view after = line.substr(name_end + 4);  // past ") S "
    pid_t parent = -1;
    const auto [end, error] = std::from_chars(after.data(), after.data() + after.size(), parent);
    return error == std::errc() ? parent : -1;
}

void close_passed_descriptors(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The length counts the header and its padding, which CMSG_LEN(0) takes off. On 64-bit
        // Linux one descriptor gives a length of 20, and (20 - 16) / 4 = 1.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            // Copied bytewise, since the payload is raw bytes with no int object to point at.
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

}  // namespace

// Reads line by line and ignores what it does not know. When several valid MAINPID lines stand in
// one text, the last wins; an invalid one leaves the value found before it.
Notification parse_notification(std::string_view text) {
    constexpr std::string_view main_key = "MAINPID=";
    Notification notification;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line == "READY=1") {
            notification.ready = true;
        }
        if (line.substr(0, main_key.size()) != main_key) {
            continue;
        }
        const std::string_view digits = line.substr(main_key.size());
        pid_t pid = 0;
        const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The number must fill the rest of the line: "MAINPID=12x" is ignored, not read as 12.
        // Zero and negative values are dropped because kill() would take them as process groups,
        // not as one process.
        if (error == std::errc() && stop == digits.data() + digits.size() && pid > 0) {
            notification.main_pid = pid;
        }
    }
    return notification;
}

// An exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143. The final 1 covers a status
// that is neither, such as a stopped child, which waitpid does not report without WUNTRACED.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 1;
}

// A constructor that throws gets no destructor call, so each failure below releases by hand what
// was opened before it.
MainProcessSupervisor::MainProcessSupervisor(const fs::path& runtime_parent) {
    // As the container's first process it adopts them anyway; a subreaper it must be elsewhere
    // (under another init). Some emulators (qemu-user) know no such request.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && ::getpid() != 1) {
        throw SupervisorError("impossible d'adopter les processus détachés du nœud : " +
                              system_text(errno));
    }
    // Blocked before the signalfd exists: a signal that arrives between the two calls stays
    // pending and is read later instead of ending the process.
    const sigset_t signals = handled_signals();
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        throw SupervisorError("impossible de bloquer les signaux : " + system_text(errno));
    }
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        throw SupervisorError("impossible de lire les signaux : " + system_text(errno));
    }
    std::string pattern = (runtime_parent / "quarvix-init-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Saved first, as close() may overwrite errno before the message is built.
        const int error = errno;
        ::close(signal_fd_);
        throw SupervisorError("impossible de créer un dossier privé dans " +
                              runtime_parent.string() + " : " + system_text(error));
    }
    folder_ = pattern;
    socket_path_ = folder_ / "notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path_.string();
    socket_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // sun_path holds 108 bytes on Linux, the final NUL included, so a path of 107 characters is
    // the longest accepted. A long `runtime_parent` is what makes this fail.
    if (path.size() >= sizeof(address.sun_path) || socket_fd_ < 0) {
        const int error = socket_fd_ < 0 ? errno : ENAMETOOLONG;
        close_all();
        throw SupervisorError("impossible d'ouvrir la prise de notification " + path + " : " +
                              system_text(error));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(socket_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close_all();
        throw SupervisorError("impossible d'ouvrir la prise de notification " + path + " : " +
                              system_text(error));
    }
}

MainProcessSupervisor::~MainProcessSupervisor() {
    close_all();
}

// Can be called at any stage of construction and more than once: each member is tested, then put
// back to its empty value. Removing the folder also removes the socket's file, which closing the
// descriptor leaves behind; a failure there is dropped, as a destructor has nobody to tell.
void MainProcessSupervisor::close_all() noexcept {
    if (socket_fd_ >= 0) {
        ::close(socket_fd_);
        socket_fd_ = -1;
    }
    if (signal_fd_ >= 0) {
        ::close(signal_fd_);
        signal_fd_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        folder_.clear();
    }
}

pid_t MainProcessSupervisor::start(const std::vector<std::string>& command, const fs::path& cwd) {
    if (command.empty()) {
        throw SupervisorError("aucune commande à démarrer");
    }
    // The pointers borrow the strings of `command`, which outlive the call. The array is built
    // before the fork, so that the child has nothing to allocate.
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const std::string directory = cwd.string();
    // The child inherits the environment as it stands, NOTIFY_SOCKET included.
    if (::setenv("NOTIFY_SOCKET", socket_path_.c_str(), 1) != 0) {
        throw SupervisorError("impossible de nommer la prise de notification : " +
                              system_text(errno));
    }
    // The child reports a failed chdir or exec through a pipe that the exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw SupervisorError("impossible de démarrer " + command.front() + " : " +
                              system_text(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw SupervisorError("impossible de démarrer " + command.front() + " : " +
                              system_text(error));
    }
    if (child == 0) {
        ::close(report[0]);
        // A blocked mask survives exec. Without this the node would start with SIGTERM and the
        // others blocked, and the stop signals forwarded to it would stay pending.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int error = 0;
        if (::chdir(directory.c_str()) != 0) {
            error = errno;
        } else {
            ::execv(argv[0], argv.data());
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof(error));
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end had to be closed first: while it stays open, the read below can never
    // meet the end of the pipe. A successful exec closes the child's end, so the read returns 0; a
    // failure sends the child's errno, which makes it return sizeof(int).
    int error = 0;
    ssize_t read = 0;
    do {
        read = ::read(report[0], &error, sizeof(error));
    } while (read < 0 && errno == EINTR);
    ::close(report[0]);
    if (read == static_cast<ssize_t>(sizeof(error))) {
        // The child is on its way to _exit(127); waiting for it here leaves no zombie behind the
        // exception.
        int ignored = 0;
        ::waitpid(child, &ignored, 0);
        throw SupervisorError("impossible de démarrer " + command.front() + " : " +
                              system_text(error));
    }
    return child;
}

// Does nothing when no stop was asked for or when the current main process has already been sent
// it, so callers need not check first.
void MainProcessSupervisor::deliver_stop(Followed& followed) {
    if (followed.stop_signal != 0 && !followed.stop_delivered) {
        ::kill(followed.main_pid, followed.stop_signal);
        followed.stop_delivered = true;
    }
}

// Drains the socket until it is empty, since one wake-up may stand for several datagrams. They are
// applied in the order received, so a later hand-over replaces an earlier one.
void MainProcessSupervisor::read_notifications(Followed& followed) {
    while (true) {
        char text[kNotificationBytes];
        // Aligned as a cmsghdr because the CMSG macros read header structures straight from this
        // buffer.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassedDescriptors)];
        iovec piece{text, sizeof(text)};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t read = ::recvmsg(socket_fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nothing more to read (EAGAIN), or nothing that can be read
        }
        // The barrier: its sender waits for this descriptor to be closed.
        close_passed_descriptors(message);
        const Notification notification =
            parse_notification(std::string_view(text, static_cast<std::size_t>(read)));
        const std::optional<pid_t> named = notification.main_pid;
        // The current main process naming itself again is no hand-over, and must not reset
        // stop_delivered, or it would get the same stop twice.
        if (named && *named != followed.main_pid) {
            if (parent_of(*named) != ::getpid()) {
                std::cerr << "quarvix-server (conteneur) : processus principal " << *named
                          << " refusé : ce n'est pas un processus du conteneur que son init suit."
                          << std::endl;
                // The whole datagram is dropped, so a "READY=1" beside a refused pid triggers
                // nothing.
                continue;
            }
            std::cerr << "quarvix-server (conteneur) : le processus " << *named
                      << " prend le relais du processus " << followed.main_pid << "." << std::endl;
            followed.main_pid = *named;
            // The signal went to the predecessor, not to this process. Example: SIGTERM reaches
            // pid 20, then "MAINPID=40" arrives: the flag falls back to false, and the next
            // "READY=1" sends SIGTERM to 40.
            followed.stop_delivered = false;
        }
        if (notification.ready && (!named || *named == followed.main_pid)) {
            deliver_stop(followed);
        }
    }
}

int MainProcessSupervisor::run(const std::vector<std::string>& command, const fs::path& cwd) {
    Followed followed;
    followed.main_pid = start(command, cwd);
    while (true) {
        // The returned events are never looked at: both descriptors are non-blocking, so each
        // wake-up, EINTR included, tries both.
        std::array<pollfd, 2> watched{pollfd{signal_fd_, POLLIN, 0}, pollfd{socket_fd_, POLLIN, 0}};
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
            throw SupervisorError("attente des processus impossible : " + system_text(errno));
        }
        // Notifications first: a hand-over sent just before its sender ended is taken before
        // that end is seen.
        read_notifications(followed);
        bool children_ended = false;
        signalfd_siginfo received{};
        while (::read(signal_fd_, &received, sizeof(received)) == sizeof(received)) {
            const int signal = static_cast<int>(received.ssi_signo);
            if (signal == SIGCHLD) {
                // Just noted here: pending SIGCHLDs merge into one, so a single record may stand
                // for several ended children and the waitpid loop below has to count them.
                children_ended = true;
                continue;
            }
            // The main process has it at once, whether it is ready or not.
            followed.stop_signal = signal;
            // Cleared even when a stop was sent before, so that each further request, say SIGINT
            // after SIGTERM, reaches the main process too. The latest signal is the one a
            // successor inherits.
            followed.stop_delivered = false;
            deliver_stop(followed);
        }
        if (!children_ended) {
            continue;
        }
        // Read once more: a hand-over may have come in after the first reading and before SIGCHLD
        // was seen. Missed here, its sender would still count as the main process and its end
        // would stop the container.
        read_notifications(followed);
        std::optional<int> main_status;
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == followed.main_pid) {
                // The loop goes on after the main process is found, so that other children that
                // have already ended are reaped before `run` returns.
                main_status = exit_status_of(status);
            }
        }
        if (main_status) {
            return *main_status;
        }
    }
}

}  // namespace container_init

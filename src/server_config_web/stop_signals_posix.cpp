#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "server_config_web/stop_signals.hpp"

namespace server_config_web {

namespace {

// Read end and write end of the wake-up pipe; -1 while no StopSignals lives.
int wake_read_fd = -1;
volatile sig_atomic_t wake_write_fd = -1;

// Set by a stop signal that came while only hold_stop_signals' handler was in place.
volatile sig_atomic_t stop_held = 0;

constexpr char kSignalByte = 's';
constexpr char kReleaseByte = 'r';

extern "C" void on_stop_signal(int) {
    const int saved_errno = errno;
    const char byte = kSignalByte;
    // write() is async-signal-safe; a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = write(wake_write_fd, &byte, 1);
    errno = saved_errno;
}

extern "C" void on_early_stop_signal(int) {
    stop_held = 1;
}

void install_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("Impossible de préparer l'arrêt sur signal.");
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wake_read_fd = fds[0];
    wake_write_fd = fds[1];
    install_handler(on_stop_signal);
    if (stop_held != 0) {
        stop_held = 0;
        on_stop_signal(SIGTERM);
    }

    watcher_ = std::thread([this] {
        char byte = 0;
        ssize_t got = 0;
        do {
            got = read(wake_read_fd, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1 && byte == kSignalByte) {
            // A second Ctrl-C while the node winds down ends it the usual way.
            install_handler(SIG_DFL);
            on_stop_();
        }
    });
}

StopSignals::~StopSignals() {
    install_handler(SIG_DFL);
    // A handler that still runs now writes to -1 and fails harmlessly.
    const int write_fd = wake_write_fd;
    wake_write_fd = -1;
    const char byte = kReleaseByte;
    [[maybe_unused]] const ssize_t written = write(write_fd, &byte, 1);
    watcher_.join();
    close(wake_read_fd);
    close(write_fd);
    wake_read_fd = -1;
}

void hold_stop_signals() {
    install_handler(on_early_stop_signal);
}

void request_stop() {
    ::kill(::getpid(), SIGTERM);
}

}  // namespace server_config_web

// The container's first process (PID 1, or a child subreaper under another init) that keeps the
// container alive as long as the node's service is: the node hands the service to its update
// helper before it ends for an update, and the helper hands it to the node it starts, through
// the service manager's notification protocol ("MAINPID=", then a barrier), as under systemd
// with NotifyAccess=all. This supervisor is that manager for the container:
//
//   - it starts the command with NOTIFY_SOCKET naming a datagram socket of its own, in a
//     private folder (0700) that only its user can reach;
//   - "MAINPID={pid}" makes `pid` the main process, provided it is a child of this process (as
//     PID 1, or else as a child subreaper, it adopts every process its descendants leave behind,
//     the detached helper and the node that helper starts among them); any other pid is refused
//     with a line on standard error, so that the container never waits on a process it cannot
//     see end;
//   - a descriptor passed with a notification (the barrier) is closed once the notification is
//     read, which tells the sender it was;
//   - SIGTERM, SIGINT, SIGHUP and SIGQUIT go to the main process at once; a main process named
//     after a stop was asked for gets the same signal once it says "READY=1" (its own stop
//     handling is in place by then), so that a stop during an update still ends the node that
//     the helper starts, cleanly;
//   - every ended process is reaped; when the main process ends, `run` returns its exit status
//     (128 + the signal's number when a signal ended it), and the container ends with it.
//
// Linux only (signalfd, a Unix datagram socket, PR_SET_CHILD_SUBREAPER). Nothing
// polls: the supervisor sleeps in poll() on the signals and the socket.
//
// Thread-safety: one object per process, used by its one thread; the constructor blocks the
// signals above for the whole process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace container_init {

// A start that could not be made: the text says what and why, in French.
class SupervisorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a notification says that the supervisor acts on: the main process it names
// ("MAINPID=123" on a line of its own), and whether it says "READY=1".
struct Notification {
    std::optional<pid_t> main_pid;
    bool ready = false;
};
Notification parse_notification(std::string_view text);

// The status a process's wait status stands for in a shell's terms: its exit status, or 128 and
// the number of the signal that ended it.
int exit_status_of(int wait_status);

class MainProcessSupervisor {
  public:
    // Becomes a child subreaper (unless it is PID 1), blocks the signals it forwards and SIGCHLD (they are read from
    // a signalfd), and opens the notification socket in a new private folder under
    // `runtime_parent`. Throws SupervisorError when any of it fails.
    explicit MainProcessSupervisor(const std::filesystem::path& runtime_parent);
    ~MainProcessSupervisor();
    MainProcessSupervisor(const MainProcessSupervisor&) = delete;
    MainProcessSupervisor& operator=(const MainProcessSupervisor&) = delete;

    // The socket's path, as NOTIFY_SOCKET gives it to the command.
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Starts `command` (its first element a path, no shell) in `cwd`, its signal mask cleared,
    // and follows the main process until it ends; returns that process's exit status. Throws
    // SupervisorError when the command cannot be started.
    int run(const std::vector<std::string>& command, const std::filesystem::path& cwd);

  private:
    pid_t start(const std::vector<std::string>& command, const std::filesystem::path& cwd);
    // The state `run` follows: the main process, the stop signal asked for (0: none) and
    // whether the main process has had it.
    struct Followed {
        pid_t main_pid = -1;
        int stop_signal = 0;
        bool stop_delivered = false;
    };
    void read_notifications(Followed& followed);
    void deliver_stop(Followed& followed);
    void close_all() noexcept;

    std::filesystem::path folder_;
    std::filesystem::path socket_path_;
    int socket_fd_ = -1;
    int signal_fd_ = -1;
};

}  // namespace container_init

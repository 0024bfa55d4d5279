// Process operations on Linux and macOS: uname, kill(pid, 0), and fork/exec starts that
// report the started process's id and a failed exec back to the starter through a
// close-on-exec pipe; on macOS the detached start is one posix_spawn instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <spawn.h>

extern char** environ;
#endif

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "updater/process.hpp"

namespace updater {

namespace {

// Descriptors marked one by one when the system has no close_range: enough for any process
// the node runs as, without walking a limit of millions.
constexpr int kDescriptorScanLimit = 65536;

std::system_error start_error(int error, const std::string& program) {
    return std::system_error(error, std::generic_category(), "Démarrage impossible de " + program);
}

// The argument vector execvp wants; the strings stay owned by `command`.
std::vector<char*> argument_vector(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

int highest_descriptor_to_scan() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(kDescriptorScanLimit)) {
        return static_cast<int>(limit.rlim_cur);
    }
    return kDescriptorScanLimit;
}

// What a forked child tells its starter through the close-on-exec pipe, one record per write
// (small enough to arrive whole): the id of the command's process, or the errno of a failure.
struct StartReport {
    int kind;
    int value;
};
constexpr int kCommandStarted = 1;
constexpr int kStartFailed = 2;

void send_report(int report_fd, int kind, int value) {
    const StartReport report{kind, value};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
}

// In a forked child: report errno to the starter and end without running any handler.
[[noreturn]] void report_and_exit(int report_fd, int error) {
    send_report(report_fd, kStartFailed, error);
    ::_exit(127);
}

// In a forked child, before exec: what every started command gets. Output and error go to the
// null device, every other descriptor of the starter (the dashboard's listening socket, say)
// is closed by the exec, and the signal mask is cleared. Only async-signal-safe calls.
void prepare_child(const char* cwd, int highest_fd, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        report_and_exit(report_fd, errno);
    }
    if (::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) {
        report_and_exit(report_fd, errno);
    }
    if (null_fd > STDERR_FILENO) {
        ::close(null_fd);
    }
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) {
        report_and_exit(report_fd, errno);
    }
#if defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < highest_fd; ++fd) {
        if (fd != report_fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

// Waits for `pid` without being cut short by a signal.
int wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct StartOutcome {
    pid_t command_pid = 0;  // 0 when no child reported it
    int error = 0;          // 0 when the exec succeeded
};

// Reads the children's reports until the pipe closes, that is until every child holding its
// write end has exec'd or ended.
StartOutcome read_start_reports(int read_fd) {
    StartOutcome outcome;
    while (true) {
        StartReport report{};
        const ssize_t got = ::read(read_fd, &report, sizeof report);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof report)) {
            break;
        }
        if (report.kind == kCommandStarted) {
            outcome.command_pid = static_cast<pid_t>(report.value);
        } else if (report.kind == kStartFailed) {
            outcome.error = report.value;
        }
    }
    ::close(read_fd);
    return outcome;
}

struct ReportPipe {
    int read_fd = -1;
    int write_fd = -1;
};

ReportPipe open_report_pipe(const std::string& program) {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw start_error(errno, program);
    }
#else
    if (::pipe(fds) != 0) {
        throw start_error(errno, program);
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return ReportPipe{fds[0], fds[1]};
}

void check_command(const std::vector<std::string>& command) {
    if (command.empty() || command.front().empty()) {
        throw std::system_error(ENOENT, std::generic_category(),
                                "Démarrage impossible: commande vide");
    }
}

}  // namespace

HostSystem _host_system() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return HostSystem{};
    }
    return HostSystem{names.sysname, names.machine};
}

long long current_process_id() {
    return static_cast<long long>(::getpid());
}

bool process_exists(long long pid) {
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    // EPERM: the process exists but belongs to someone else.
    return errno == EPERM;
}

#if defined(__APPLE__)

// macOS: one posix_spawn, the start Apple documents for a process with threads (a fork there
// may leave the child's libraries in a state only exec resolves), in a session of its own
// (POSIX_SPAWN_SETSID), every descriptor but the three standard ones closed
// (POSIX_SPAWN_CLOEXEC_DEFAULT), output and error on the null device, input inherited, in
// `cwd`, with the signal mask cleared. The started process stays this one's child until this
// one ends (the node and the helper end soon after such a start): a thread of its own waits
// for it, so that it leaves no zombie should it end first.
long long _spawn_detached(const std::vector<std::string>& command,
                          const std::filesystem::path& cwd) {
    check_command(command);
    std::vector<char*> argv = argument_vector(command);
    const std::string directory = cwd.string();
    posix_spawn_file_actions_t actions;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
        throw start_error(error, command.front());
    }
    posix_spawnattr_t attributes;
    if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw start_error(error, command.front());
    }
    sigset_t none;
    sigemptyset(&none);
    int error = ::posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
    if (error == 0) {
        error = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0 && !directory.empty()) {
        error = ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    if (error == 0) {
        error = ::posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setflags(
            &attributes, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_CLOEXEC_DEFAULT |
                                            POSIX_SPAWN_SETSIGMASK));
    }
    pid_t pid = 0;
    if (error == 0) {
        error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw start_error(error, command.front());
    }
    std::thread([pid] { wait_for_child(pid); }).detach();
    return static_cast<long long>(pid);
}

#else

long long _spawn_detached(const std::vector<std::string>& command,
                          const std::filesystem::path& cwd) {
    check_command(command);
    // Everything the children need is prepared before fork: after it, only async-signal-safe
    // calls are allowed, since other threads may have held locks at the moment of the fork.
    std::vector<char*> argv = argument_vector(command);
    const std::string directory = cwd.string();
    const int highest_fd = highest_descriptor_to_scan();
    ReportPipe report = open_report_pipe(command.front());

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        const int error = errno;
        ::close(report.read_fd);
        ::close(report.write_fd);
        throw start_error(error, command.front());
    }
    if (intermediate == 0) {
        ::close(report.read_fd);
        // A session of its own: away from the starter's terminal and process group.
        if (::setsid() < 0) {
            report_and_exit(report.write_fd, errno);
        }
        // A second fork, whose parent ends at once: the command is adopted by the system and
        // never becomes a zombie of the starter, which does not wait for it.
        const pid_t command_pid = ::fork();
        if (command_pid < 0) {
            report_and_exit(report.write_fd, errno);
        }
        if (command_pid > 0) {
            send_report(report.write_fd, kCommandStarted, static_cast<int>(command_pid));
            ::_exit(0);
        }
        prepare_child(directory.c_str(), highest_fd, report.write_fd);
        ::execvp(argv[0], argv.data());
        report_and_exit(report.write_fd, errno);
    }
    ::close(report.write_fd);
    wait_for_child(intermediate);
    const StartOutcome outcome = read_start_reports(report.read_fd);
    if (outcome.error != 0) {
        throw start_error(outcome.error, command.front());
    }
    if (outcome.command_pid <= 0) {
        throw start_error(ECHILD, command.front());
    }
    return static_cast<long long>(outcome.command_pid);
}

#endif

void restart_in_place(const std::filesystem::path& executable,
                      const std::vector<std::string>& argv) {
    std::vector<std::string> arguments = argv;
    if (arguments.empty()) {
        arguments.push_back(executable.string());
    }
    std::vector<char*> vector = argument_vector(arguments);
    ::execv(executable.c_str(), vector.data());
    throw start_error(errno, executable.string());
}

bool run_with_time_limit(const std::vector<std::string>& command, const std::filesystem::path& cwd,
                         std::chrono::seconds limit) {
    check_command(command);
    std::vector<char*> argv = argument_vector(command);
    const std::string directory = cwd.string();
    const int highest_fd = highest_descriptor_to_scan();
    ReportPipe report = open_report_pipe(command.front());

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report.read_fd);
        ::close(report.write_fd);
        throw start_error(error, command.front());
    }
    if (child == 0) {
        ::close(report.read_fd);
        // A process group of its own, so that stopping it also stops what it started.
        ::setpgid(0, 0);
        prepare_child(directory.c_str(), highest_fd, report.write_fd);
        ::execvp(argv[0], argv.data());
        report_and_exit(report.write_fd, errno);
    }
    ::close(report.write_fd);
    const int error = read_start_reports(report.read_fd).error;
    if (error != 0) {
        wait_for_child(child);
        throw start_error(error, command.front());
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            wait_for_child(child);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace updater

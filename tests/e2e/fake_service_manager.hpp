// A stand-in for the service manager (systemd) in end-to-end tests. Like the real one it
// starts the service's first process with NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID set,
// adopts every orphan of the service (it is a child subreaper, so the detached update helper
// and the node it starts become its children), reads each notification with the sender's
// process id, follows MAINPID= to a process that exists, and reaps every process that ends.
// Everything is kept as one ordered history, and each exit records whether the process was
// the service's main process at that moment: for systemd, a main process that ends is the
// service ending (and, when it fails, the service restarted).
//
// Messages sent before a process ended are read before its exit is judged, as the real
// manager reads its notifications before the deaths of processes.
//
// Single-threaded: `pump` reads and reaps, `wait_for` pumps until a condition holds. The
// destructor kills what is left of the service and stops being a subreaper.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/notification_socket.hpp"

namespace e2e {

struct ServiceEvent {
    enum class Kind { notification, exit };
    Kind kind = Kind::notification;
    long long pid = 0;  // the sender, or the process that ended
    std::string text;   // the notification
    int status = 0;     // exit status, or 128 + the signal that ended it
    bool was_main = false;
};

class FakeServiceManager {
  public:
    explicit FakeServiceManager(const std::filesystem::path& socket_path)
        : socket_(socket_path.string()) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~FakeServiceManager() {
        for (long long pid : known_) {
            if (!ended_.count(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
            if (reaped < 0) {
                break;  // no child left
            }
            if (reaped == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

    // Starts the service: `argv` with `environment` plus the notification variables, output in
    // `output_file`. The new process is the main process.
    long long start(const std::vector<std::string>& argv, std::vector<std::string> environment,
                    const std::filesystem::path& output_file, std::chrono::microseconds watchdog) {
        environment.push_back("NOTIFY_SOCKET=" + socket_.address());
        environment.push_back("WATCHDOG_USEC=" + std::to_string(watchdog.count()));
        // The child writes its own pid here, as systemd names the main process.
        std::string watchdog_pid = "WATCHDOG_PID=" + std::string(20, '\0');
        std::vector<char*> env;
        for (std::string& entry : environment) {
            env.push_back(entry.data());
        }
        env.push_back(watchdog_pid.data());
        env.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        const std::string output = output_file.string();

        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            char digits[20];
            int count = 0;
            for (pid_t rest = ::getpid(); rest > 0; rest /= 10) {
                digits[count++] = static_cast<char>('0' + rest % 10);
            }
            char* value = watchdog_pid.data() + std::string("WATCHDOG_PID=").size();
            for (int i = 0; i < count; ++i) {
                value[i] = digits[count - 1 - i];
            }
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        main_ = pid;
        known_.insert(pid);
        return pid;
    }

    // Reads the notifications waiting, then reaps the processes that have ended.
    void pump() {
        read_notifications();
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
            read_notifications();  // whatever it said before it ended comes first
            ServiceEvent event;
            event.kind = ServiceEvent::Kind::exit;
            event.pid = reaped;
            event.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            event.was_main = reaped == main_;
            if (event.was_main) {
                main_ = 0;
            }
            ended_.insert(reaped);
            events_.push_back(event);
        }
    }

    // Pumps until `done` holds for the history, or `limit` has passed.
    bool wait_for(const std::function<bool(const std::vector<ServiceEvent>&)>& done,
                  std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            pump();
            if (done(events_)) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    long long main_pid() const { return main_; }
    const std::vector<ServiceEvent>& events() const { return events_; }

    // The history, one line per event, for failure messages.
    std::string describe() const {
        std::ostringstream text;
        for (const ServiceEvent& event : events_) {
            if (event.kind == ServiceEvent::Kind::exit) {
                text << "exit " << event.pid << " status " << event.status
                     << (event.was_main ? " (main)" : "") << "\n";
            } else {
                std::string flat = event.text;
                for (char& c : flat) {
                    c = c == '\n' ? ' ' : c;
                }
                text << "from " << event.pid << ": " << flat << "\n";
            }
        }
        return text.str();
    }

  private:
    void read_notifications() {
        while (const auto received = socket_.receive()) {
            ServiceEvent event;
            event.pid = received->sender_pid;
            event.text = received->text;
            events_.push_back(event);
            std::istringstream lines(received->text);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("MAINPID=", 0) != 0) {
                    continue;
                }
                const long long pid = std::stoll(line.substr(8));
                // As the manager does: only a live process can become the main one.
                if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
                    main_ = pid;
                    known_.insert(pid);
                }
            }
        }
    }

    test_support::NotificationSocket socket_;
    long long main_ = 0;
    std::set<long long> known_;
    std::set<long long> ended_;
    std::vector<ServiceEvent> events_;
};

}  // namespace e2e

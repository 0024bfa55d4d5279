// Helpers of the end-to-end tests that run the real executables: a child process started with
// the environment given plus this test's dashboard port (its output in a file, or discarded),
// and a bounded wait on a condition. Each test owns its processes; nothing here is shared
// between threads.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/dashboard_port.hpp"

namespace e2e {

// Polls `done` every 50 ms until it holds or `limit` has passed; returns its last value.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The first answer of this test's dashboard to GET `path`, asked again until one comes (any
// status) or `limit` has passed; status 0 when none came.
inline dashboard_test::Answer first_dashboard_answer(const std::string& path,
                                                     std::chrono::seconds limit) {
    dashboard_test::HttpProbe dashboard(dashboard_port());
    dashboard_test::Answer answer;
    wait_until(
        [&] {
            answer = dashboard.get(path);
            return answer.status != 0;
        },
        limit);
    return answer;
}

// A child process with its standard output and error in one file (/dev/null when none is
// named). Its environment is the one given, with QUARVIX_DASHBOARD_PORT set to this test's
// dashboard port unless the environment names one. Killed with SIGKILL when destroyed while
// still running.
class NodeProcess {
  public:
    NodeProcess(const std::filesystem::path& program, const std::vector<std::string>& environment,
                std::filesystem::path output_file = "/dev/null")
        : NodeProcess(program, {}, environment, std::move(output_file)) {}

    // The same with `arguments` after the program's name (a Windows node under Wine: the
    // program is Wine, the first argument the node's .exe).
    NodeProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment,
                std::filesystem::path output_file = "/dev/null")
        : output_file_(std::move(output_file)) {
        std::vector<std::string> full_environment = environment;
        if (!names_dashboard_port(environment))
            full_environment.push_back(dashboard_port_setting());
        pid_ = fork();
        if (pid_ == 0) {
            FILE* out = std::fopen(output_file_.c_str(), "w");
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
            std::vector<char*> env;
            for (const auto& entry : full_environment)
                env.push_back(const_cast<char*>(entry.c_str()));
            env.push_back(nullptr);
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execve(program.c_str(), argv.data(), env.data());
            _exit(127);
        }
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    ~NodeProcess() {
        if (running()) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    bool running() {
        if (exited_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }

    // The exit status once the process has ended within `limit`, else nullopt.
    std::optional<int> wait_for_exit(std::chrono::seconds limit) {
        if (!wait_until([this] { return !running(); }, limit))
            return std::nullopt;
        return exit_status_;
    }

    void signal(int number) { kill(pid_, number); }

    pid_t pid() const { return pid_; }

    // Sends `number` and waits for the end (at most a minute).
    std::optional<int> stop(int number) {
        signal(number);
        return wait_for_exit(std::chrono::seconds(60));
    }

    std::string output() const {
        std::stringstream text;
        text << std::ifstream(output_file_).rdbuf();
        return text.str();
    }

  private:
    static bool names_dashboard_port(const std::vector<std::string>& environment) {
        for (const auto& entry : environment)
            if (entry.rfind("QUARVIX_DASHBOARD_PORT=", 0) == 0)
                return true;
        return false;
    }

    std::filesystem::path output_file_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = -1;
};

}  // namespace e2e

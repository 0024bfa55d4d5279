// Process operations of the automatic update: the host's system name and machine type, the
// current process id, whether a process exists, the detached start of the update helper and of
// the restarted node, a fresh start of the node in place of itself, a bounded run of a
// short-lived command, and the node's immediate exit.
//
// Contract: commands are lists of arguments started without a shell; the first argument is
// the program. A program that cannot be started raises std::system_error with the system's
// text. OS-specific code lives in process_posix.cpp and process_windows.cpp.
//
// Thread-safety: every function may be called from any thread. A detached start forks from
// the calling thread and uses only async-signal-safe calls between fork and exec.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace updater {

// The operating system's name and machine type as the host reports them, unchanged
// ("Linux" / "aarch64" from uname; "Windows" / "AMD64" on Windows).
struct HostSystem {
    std::string system;
    std::string machine;
};
HostSystem _host_system();

long long current_process_id();

// True while a process with that id exists (a process that has ended but was not yet reaped
// by its parent still counts). Ids of 0 or below name no process.
bool process_exists(long long pid);

// Starts `command` detached and returns its process id as soon as it has started: its own
// session (new process group on Windows), working folder `cwd`, standard output and error on
// the null device, standard input and the environment inherited, no descriptor of this process
// other than those three passed on. The caller never waits for it (on Linux it is not even
// this process's child; on macOS, started by posix_spawn, a thread of this process reaps it).
long long _spawn_detached(const std::vector<std::string>& command,
                          const std::filesystem::path& cwd);

// Starts `executable` afresh in place of this process, with `argv` (the name the process was
// started under first) and this process's environment. On POSIX systems the process image is
// replaced (execv): the process id stays, so a service manager goes on following it. On
// Windows, where an image cannot be replaced, the executable is started detached (working
// folder its own, output on the null device, `argv` after the first passed on) and this
// process ends at once with status 0: a new process id, and only the output of this one seen.
// Returns only by raising std::system_error when the executable cannot be started.
[[noreturn]] void restart_in_place(const std::filesystem::path& executable,
                                   const std::vector<std::string>& argv);

// Runs `command` in `cwd` with its output on the null device and waits for it at most
// `limit`; a command still running then is stopped (with the processes it started). Returns
// true when it ended by itself, false when it was stopped. Its exit status is not looked at.
bool run_with_time_limit(const std::vector<std::string>& command, const std::filesystem::path& cwd,
                         std::chrono::seconds limit);

// Ends the whole process at once with `status`: no clean-up, no exit handlers, other threads
// stopped where they stand. Returns only when a test has installed an end hook, which is then
// called instead.
void end_process_now(int status);

// Replaces the ending of `end_process_now` (tests observe the status instead of dying); an
// empty hook restores the real exit.
void set_process_end_hook(std::function<void(int status)> hook);

}  // namespace updater

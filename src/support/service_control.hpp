// Running as a service of a service manager that starts the program and then expects it to
// talk back: the Windows service control manager (SCM). There the process hands its main
// thread to the manager, reports its states (starting, running, stopping, stopped) and is
// asked to stop through a control; the helper starts the service again through the manager
// after an update, and the installer sets the service up.
//
// On POSIX systems the service manager (systemd) runs the program as it is and
// service_notify.hpp is what it talks to: `run_as_service` returns false at once, the reports
// do nothing, and starting or setting up a service raises.
//
// Thread-safety: `run_as_service` is called once, from `main`; the reports may come from any
// thread; the stop request runs on the manager's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace support::service_control {

// When the service manager started this process as a service: the calling thread becomes the
// manager's (it returns only once the service has stopped), `service_main` runs on the thread
// the manager starts for the service with the state "starting" reported, and `on_stop` is
// called (on the manager's thread, the state "stopping" reported) when the manager asks the
// service to stop or the machine shuts down. Returns true once the service has stopped;
// `service_main` may also end the process itself after `report_stopped`.
// Returns false at once, having run nothing, when this process is no service (a console).
bool run_as_service(std::function<void()> service_main, std::function<void()> on_stop);

// The name of the service this process runs as, once `service_main` runs; nullopt otherwise.
std::optional<std::string> service_name();

// The service is up: the manager's start returns and stops are accepted. Nothing outside a
// service.
void report_running();

// The service is about to end with `exit_status` (0: a clean stop, which the manager's
// recovery actions leave alone). To call last before the process ends. Nothing outside a
// service.
void report_stopped(int exit_status);

// Asks the service manager to start the installed service `name` and waits, a bounded time,
// for it to leave the "stop pending" state of a process that is still ending. Raises
// std::system_error with the system's text when it cannot be started (no right to, already
// running, no such service).
void start_service(const std::string& name);

// Asks the service manager to stop the installed service `name`, then waits, up to `limit`,
// until no process runs `executable` (the service's program): the installer replaces or
// removes it next, and a file still in use would be left for a reboot. A service reports
// itself stopped before its process has let the file go, so the processes themselves are
// waited for. Nothing to ask of a service that is not installed or not running. Raises
// std::system_error with the system's text when the stop cannot be asked (no right to), or
// when a process still runs `executable` after `limit`.
void stop_service_and_wait(const std::string& name, const std::filesystem::path& executable,
                           std::chrono::seconds limit);

// What the installer sets on the installed service `name` and the folder it runs from:
// recovery actions that restart the service after a crash (also when it ends with an error
// status of its own); the right for the service's account to query, start and stop the
// service (its helper restarts it after an update); and the right for that account to change
// `install_dir` and what is inside it (updates replace the executables there, and the default
// storage folder is made there); and the settings file "quarvix-server.env" there, made from
// the installer's template data/quarvix-server.env.exemple when absent (naming
// `dashboard_user`, when not empty, in QUARVIX_DASHBOARD_USERS), readable by that account and
// by no other user. Raises std::system_error naming the step that failed, or for a
// `dashboard_user` holding a character no account name has (",=#;" or a line break).
void set_up_installed_service(const std::string& name, const std::filesystem::path& install_dir,
                              const std::string& dashboard_user);

}  // namespace support::service_control

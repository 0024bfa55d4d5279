// Opening the dashboard in the owner's default web browser at start.
//
// _open_dashboard asks the system to open the address (xdg-open on Linux and other Unix
// systems, open on macOS, the Windows shell on Windows). It returns at once: the opener runs
// as a separate process, reaped on a detached thread so that it never stays a zombie. Any
// failure is ignored and nothing is reported. Where no graphical session exists (no DISPLAY
// and no WAYLAND_DISPLAY on Linux and other Unix systems; on Windows, a window station no one
// sees, as a service has), nothing is started at all.
//
// The opener, and the browser it may start, get the node's environment less every QUARVIX_
// variable: those may hold the server and bootstrap tokens, and a browser needs none of them.
// The node's own environment is left as it is (other threads read it).
//
// schedule_dashboard_opening does the same after a delay, on a detached thread: nothing
// cancels it, and it never keeps the process alive.
//
// Thread-safety: both may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace server_config_web {

// Whether a browser window could be shown to the person at this machine.
bool has_graphical_session();

// Whether the environment entry "NAME=value" stays out of the browser's environment: NAME
// begins with "QUARVIX_", in any letter case (Windows names ignore case).
bool is_withheld_from_browser(std::string_view entry);

// The entries of `environment` (a null-terminated array of "NAME=value", as `environ`) that the
// browser gets, in their order.
std::vector<std::string> browser_environment(const char* const* environment);

void _open_dashboard(const std::string& url);

void schedule_dashboard_opening(const std::string& url, std::chrono::milliseconds delay);

}  // namespace server_config_web

// Opening the dashboard in the owner's default web browser at start.
//
// _open_dashboard asks the system to open the address (xdg-open on Linux and other Unix
// systems, open on macOS, the Windows shell on Windows). It returns at once: the opener runs
// as a separate process, reaped on a detached thread so that it never stays a zombie. Any
// failure is ignored and nothing is reported. Where no graphical session exists (no DISPLAY
// and no WAYLAND_DISPLAY on Linux and other Unix systems), nothing is started at all.
//
// schedule_dashboard_opening does the same after a delay, on a detached thread: nothing
// cancels it, and it never keeps the process alive.
//
// Thread-safety: both may be called from any thread.
#pragma once

#include <chrono>
#include <string>

namespace server_config_web {

// Whether a browser window could be shown to the person at this machine.
bool has_graphical_session();

void _open_dashboard(const std::string& url);

void schedule_dashboard_opening(const std::string& url, std::chrono::milliseconds delay);

}  // namespace server_config_web

#include <windows.h>

#include <mutex>

#include "server_config_web/stop_signals.hpp"

namespace server_config_web {

namespace {

// Set by the console handler or by request_stop; the watcher thread waits on it. Made once
// and kept for the process's life, so that a stop requested before any StopSignals lives
// (the service manager's stop during start-up) is still there when one is made.
HANDLE stop_event() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

HANDLE release_event = nullptr;

BOOL WINAPI on_console_event(DWORD kind) {
    if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
        SetEvent(stop_event());
        return TRUE;
    }
    return FALSE;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
    release_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    watcher_ = std::thread([this] {
        HANDLE events[2] = {stop_event(), release_event};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
            on_stop_();
        }
    });
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetEvent(release_event);
    watcher_.join();
    CloseHandle(release_event);
    release_event = nullptr;
    // The stop this object answered is spent; the next StopSignals starts afresh.
    ResetEvent(stop_event());
}

void hold_stop_signals() {}

void request_stop() {
    SetEvent(stop_event());
}

}  // namespace server_config_web

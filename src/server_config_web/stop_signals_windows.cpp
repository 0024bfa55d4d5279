#include <windows.h>

#include "server_config_web/stop_signals.hpp"

namespace server_config_web {

namespace {

// An event the console handler sets; the watcher thread waits on it.
HANDLE stop_event = nullptr;
HANDLE release_event = nullptr;

BOOL WINAPI on_console_event(DWORD kind) {
    if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
        SetEvent(stop_event);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    watcher_ = std::thread([this] {
        HANDLE events[2] = {stop_event, release_event};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
            on_stop_();
        }
    });
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetEvent(release_event);
    watcher_.join();
    CloseHandle(stop_event);
    CloseHandle(release_event);
    stop_event = nullptr;
    release_event = nullptr;
}

}  // namespace server_config_web

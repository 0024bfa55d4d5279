// Stopping the node cleanly on SIGINT (Ctrl-C) and SIGTERM.
//
// While a StopSignals object lives, either signal runs `on_stop` once, on a thread of the
// object's own (never inside the signal handler, where almost nothing is allowed). The signal
// handler only wakes that thread through a pipe, so no thread ever polls; a second signal after
// the first gets the default handling. Processes started meanwhile inherit neither the handler
// nor the pipe. On Windows the console's Ctrl-C, Ctrl-Break and close events play the part of
// the two signals, and `request_stop` the service control manager's stop.
//
// Thread-safety: construct and destroy on one thread; `on_stop` runs on the object's thread
// and must be safe to call alongside everything else. Only one StopSignals may live at a time.
#pragma once

#include <functional>
#include <thread>

namespace server_config_web {

class StopSignals {
  public:
    explicit StopSignals(std::function<void()> on_stop);
    // Restores the default handling of both signals and ends the thread (without calling
    // `on_stop` when no signal came).
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    std::function<void()> on_stop_;
    std::thread watcher_;
};

// Holds a stop signal that comes before any StopSignals lives (while the node starts, its
// threads already running): the first StopSignals then runs its `on_stop` at once, instead of
// the signal's default handling ending the process part-way through its start. To call once,
// from `main`, before any thread starts. Nothing on Windows, where the console's events before
// the handler are the console's own.
void hold_stop_signals();

// Stops the node as a stop signal would: the StopSignals that lives runs `on_stop`, and one
// constructed later runs it at once when none lives yet (the request is not lost while the
// node starts). Safe from any thread. On POSIX systems the process sends itself SIGTERM.
void request_stop();

}  // namespace server_config_web

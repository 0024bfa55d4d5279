// Notifications to the service manager that runs the process (the notification protocol of
// systemd): that the service is ready, which process is now the service's main one, and the
// watchdog's keep-alives. Each notification is one datagram of "KEY=VALUE" lines sent to the
// Unix datagram socket that $NOTIFY_SOCKET names: a path, or an abstract socket name written
// with a leading '@'. No library is involved.
//
// Outside a service manager (no $NOTIFY_SOCKET, a form of it that is not a path or an
// abstract name, or on Windows and macOS, whose managers have no such socket:
// service_notify_windows.cpp, service_notify_macos.cpp) a notifier is disabled: every call does nothing and returns
// false, and the process behaves as it would without one. Sending never blocks and never
// throws; a notification that cannot be sent is lost and reported by the false result.
//
// The watchdog: when the manager asks for keep-alives ($WATCHDOG_USEC, meant for the process
// that $WATCHDOG_PID names when it is set), `watchdog_interval()` is that interval. The
// service's main process changes at an update (the node hands the service to the update
// helper, which hands it to the node it starts), and the watchdog goes with it: a process
// that takes its notifier with `take_from_environment` removes WATCHDOG_PID from its
// environment, so the processes it starts find a watchdog that names no process, which by the
// protocol's rule is theirs.
//
// Thread-safety: a ServiceNotifier is immutable once built; its calls may come from any thread
// at once. `take_from_environment` changes the process environment: call it while no other
// thread runs. A WatchdogFeeder may be fed from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace support {

class ServiceNotifier {
  public:
    // Disabled.
    ServiceNotifier() = default;
    // Notifies the socket at `socket_address` (a path, or '@' and an abstract name; anything
    // else disables the notifier); `watchdog` is the keep-alive interval asked of this process.
    explicit ServiceNotifier(std::string socket_address,
                             std::optional<std::chrono::microseconds> watchdog = std::nullopt);

    // The notifier that $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID describe for this
    // process. The environment is left as it is.
    static ServiceNotifier from_environment();
    // The same, and when the watchdog is this process's, WATCHDOG_PID is removed from the
    // environment so that the processes this one hands the service to inherit the watchdog.
    static ServiceNotifier take_from_environment();

    bool enabled() const { return !socket_address_.empty(); }
    // The interval within which the manager wants a keep-alive; nullopt: no watchdog.
    std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

    // Sends `state` ("KEY=VALUE" lines) as one notification. False when disabled or not sent.
    bool notify(std::string_view state) const;
    // "READY=1" with this process as the main one: the service is up.
    bool ready() const;
    // "MAINPID={pid}": process `pid` is the service's main process from now on.
    bool hand_over_to(long long pid) const;
    // "WATCHDOG=1": the service is alive.
    bool keep_alive() const;
    // "WATCHDOG_USEC=0": no keep-alive will come any more, on purpose; the manager stops
    // waiting for them.
    bool stop_watchdog() const;
    // Waits until the manager has read every notification this process sent before (a
    // "BARRIER=1" whose descriptor the manager closes once it has read it), for at most
    // `limit`. True once it has; false when disabled, not sent or not read in time.
    bool wait_until_received(std::chrono::milliseconds limit) const;

  private:
    std::string socket_address_;
    std::optional<std::chrono::microseconds> watchdog_;
};

// The watchdog interval that $WATCHDOG_USEC and $WATCHDOG_PID (each nullopt when unset) give
// the process `own_pid`: the interval when it is a positive whole number of microseconds and
// the variable names no process or names this one; else nullopt.
std::optional<std::chrono::microseconds> watchdog_for_process(
    const std::optional<std::string>& watchdog_usec, const std::optional<std::string>& watchdog_pid,
    long long own_pid);

// The shortest time between two keep-alives that still keeps a watchdog of `interval` well
// fed: a quarter of it, and never more than 5 s.
std::chrono::milliseconds keep_alive_gap(std::chrono::microseconds interval);

// Feeds a watchdog on behalf of a loop that reports its life often (every piece of a
// transfer, say) without sending more than the watchdog needs: `feed` calls `send` unless it
// did less than `min_gap` ago by `clock` (steady_clock when not given).
class WatchdogFeeder {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    WatchdogFeeder(std::function<void()> send, std::chrono::milliseconds min_gap, Clock clock = {});

    void feed();

  private:
    std::function<void()> send_;
    std::chrono::milliseconds min_gap_;
    Clock clock_;
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

}  // namespace support

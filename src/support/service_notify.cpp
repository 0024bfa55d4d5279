// The part of the service manager's notifications that is the same on every system: what the
// messages say, how the watchdog variables are read, and the keep-alive pace. Sending lives in
// service_notify_posix.cpp and service_notify_windows.cpp.
#include "support/service_notify.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace support {

namespace {

constexpr auto kLongestKeepAliveGap = std::chrono::milliseconds(5000);

// A whole number written with digits alone (no sign, no blank), or nullopt.
std::optional<unsigned long long> whole_number(const std::string& text) {
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// A path or an abstract name: the two forms of $NOTIFY_SOCKET that reach a Unix socket.
bool is_socket_address(const std::string& address) {
    return address.size() > 1 && (address.front() == '/' || address.front() == '@');
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket_address,
                                 std::optional<std::chrono::microseconds> watchdog)
    : socket_address_(is_socket_address(socket_address) ? std::move(socket_address) : "") {
    // A keep-alive that cannot be sent is no watchdog to keep.
    if (enabled()) {
        watchdog_ = watchdog;
    }
}

bool ServiceNotifier::hand_over_to(long long pid) const {
    if (pid <= 0) {
        return false;
    }
    return notify("MAINPID=" + std::to_string(pid));
}

bool ServiceNotifier::keep_alive() const {
    return notify("WATCHDOG=1");
}

bool ServiceNotifier::stop_watchdog() const {
    return notify("WATCHDOG_USEC=0");
}

std::optional<std::chrono::microseconds> watchdog_for_process(
    const std::optional<std::string>& watchdog_usec, const std::optional<std::string>& watchdog_pid,
    long long own_pid) {
    if (!watchdog_usec) {
        return std::nullopt;
    }
    const std::optional<unsigned long long> usec = whole_number(*watchdog_usec);
    if (!usec || *usec == 0 ||
        *usec > static_cast<unsigned long long>(std::chrono::microseconds::max().count())) {
        return std::nullopt;
    }
    if (watchdog_pid) {
        const std::optional<unsigned long long> pid = whole_number(*watchdog_pid);
        if (!pid || own_pid <= 0 || *pid != static_cast<unsigned long long>(own_pid)) {
            return std::nullopt;  // meant for another process
        }
    }
    return std::chrono::microseconds(static_cast<long long>(*usec));
}

std::chrono::milliseconds keep_alive_gap(std::chrono::microseconds interval) {
    return std::min(kLongestKeepAliveGap,
                    std::chrono::duration_cast<std::chrono::milliseconds>(interval / 4));
}

WatchdogFeeder::WatchdogFeeder(std::function<void()> send, std::chrono::milliseconds min_gap,
                               Clock clock)
    : send_(std::move(send)),
      min_gap_(min_gap),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void WatchdogFeeder::feed() {
    const auto now = clock_();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (last_sent_ && now - *last_sent_ < min_gap_) {
            return;
        }
        last_sent_ = now;
    }
    send_();
}

}  // namespace support

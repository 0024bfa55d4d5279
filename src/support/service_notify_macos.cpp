// Notifications on macOS: launchd, its service manager, has no notification socket (it follows
// the process it started, and the job's own keys say when to start it again), so a notifier is
// always disabled there, whatever the environment holds, as on Windows.
#include "support/service_notify.hpp"

namespace support {

ServiceNotifier ServiceNotifier::from_environment() {
    return ServiceNotifier();
}

ServiceNotifier ServiceNotifier::take_from_environment() {
    return ServiceNotifier();
}

bool ServiceNotifier::notify(std::string_view) const {
    return false;
}

bool ServiceNotifier::ready() const {
    return false;
}

bool ServiceNotifier::wait_until_received(std::chrono::milliseconds) const {
    return false;
}

}  // namespace support

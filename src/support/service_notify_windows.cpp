// Notifications on Windows: there is no notification socket, so a notifier is always disabled
// and the service control manager sees the process as it always does.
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

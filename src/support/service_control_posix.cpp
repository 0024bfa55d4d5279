// POSIX systems: systemd runs the node as it is (service_notify.hpp), so there is no service
// to run as, report to, start or set up through this unit.
#include <system_error>

#include "support/service_control.hpp"

namespace support::service_control {

bool run_as_service(std::function<void()>, std::function<void()>) {
    return false;
}

std::optional<std::string> service_name() {
    return std::nullopt;
}

void report_running() {}

void report_stopped(int) {}

void start_service(const std::string& name) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "Service " + name + " inconnu de ce système");
}

void stop_service_and_wait(const std::string& name, const std::filesystem::path&,
                           std::chrono::seconds) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "Service " + name + " inconnu de ce système");
}

void set_up_installed_service(const std::string& name, const std::filesystem::path&,
                              const std::string&) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "Service " + name + " inconnu de ce système");
}

}  // namespace support::service_control

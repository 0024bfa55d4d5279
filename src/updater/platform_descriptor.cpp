/*
 * Reduces free-form host names to a fixed set of os and arch values: both are lower-cased, then
 * systems are matched by prefix and machine types by the whole word.
 */
#include "updater/platform_descriptor.hpp"

#include "updater/ascii_case.hpp"
#include "updater/process.hpp"

namespace updater {

PlatformDescriptor platform_descriptor_for(std::string_view system_name, std::string_view machine) {
    const std::string system = to_lower_ascii(system_name);
    const std::string type = to_lower_ascii(machine);

    PlatformDescriptor descriptor;
    if (system.starts_with("win")) {
        descriptor.os = "windows";
    } else if (system.starts_with("darwin")) {
        descriptor.os = "darwin";
    } else {
        descriptor.os = "linux";
    }
    if (type == "arm64" || type == "aarch64") {
        descriptor.arch = "arm64";
    } else if (type == "x86" || type == "i386" || type == "i686") {
        descriptor.arch = "x86";
    } else {
        // "x64", "amd64", "x86_64", and any type without a package of its own.
        descriptor.arch = "x86_64";
    }
    // "Darwin" with "arm64" gives "darwin-arm64"; two empty names, which the POSIX _host_system
    // returns when uname fails, give "linux-x86_64".
    descriptor.key = descriptor.os + "-" + descriptor.arch;
    return descriptor;
}

PlatformDescriptor current_platform_descriptor() {
    const HostSystem host = _host_system();
    return platform_descriptor_for(host.system, host.machine);
}

}  // namespace updater

// The platform descriptor: which package fits this machine, named by operating system and
// machine type in lower case ("linux", "x86_64", key "linux-x86_64"). Every system that is
// neither Windows nor macOS counts as Linux, and every unknown machine type as x86_64.
// Pure apart from `current_platform_descriptor`, which asks the host; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace updater {

struct PlatformDescriptor {
    std::string os;    // "windows", "darwin" or "linux"
    std::string arch;  // "x86_64", "arm64" or "x86"
    std::string key;   // os + "-" + arch

    bool operator==(const PlatformDescriptor&) const = default;
};

// The descriptor for a system name and machine type as a host reports them (any case).
PlatformDescriptor platform_descriptor_for(std::string_view system_name, std::string_view machine);

// This machine's descriptor.
PlatformDescriptor current_platform_descriptor();

}  // namespace updater

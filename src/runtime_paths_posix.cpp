// Linux: the kernel exposes the running executable as the link /proc/self/exe.
#include <stdexcept>
#include <system_error>

#include "runtime_paths.hpp"

namespace runtime_paths {

std::filesystem::path current_executable_path() {
    std::error_code error;
    auto resolved = std::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("Impossible de localiser l'executable en cours: " + error.message());
    }
    return resolved;
}

}  // namespace runtime_paths

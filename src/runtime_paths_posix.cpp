// Linux, macOS and other POSIX systems: where the running executable is.
//   Linux: the kernel exposes it as the link /proc/self/exe.
//   macOS: the loader gives the path it started (_NSGetExecutablePath), which may go through
//   links; they are resolved so that the install directory is the real folder.
#include <stdexcept>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#endif

#include "runtime_paths.hpp"

namespace runtime_paths {

namespace {

[[noreturn]] void cannot_locate(const std::string& reason) {
    throw std::runtime_error("Impossible de localiser l'executable en cours: " + reason);
}

#if defined(__APPLE__)
// The loader's path of the main executable. A first call with a zero size reports the size
// needed (and returns -1); the second fills the buffer.
std::filesystem::path loader_executable_path() {
    std::uint32_t size = 0;
    (void)_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size + 1, '\0');
    if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) {
        cannot_locate("_NSGetExecutablePath");
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return std::filesystem::path(buffer);
}
#endif

}  // namespace

std::filesystem::path current_executable_path() {
#if defined(__APPLE__)
    const std::filesystem::path started = loader_executable_path();
#else
    const std::filesystem::path started = "/proc/self/exe";
#endif
    std::error_code error;
    auto resolved = std::filesystem::canonical(started, error);
    if (error) {
        cannot_locate(error.message());
    }
    return resolved;
}

}  // namespace runtime_paths

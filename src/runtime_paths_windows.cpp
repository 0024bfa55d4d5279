// Windows: GetModuleFileNameW gives the running executable; canonical() resolves links.
#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "runtime_paths.hpp"

namespace runtime_paths {

std::filesystem::path current_executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::runtime_error("Impossible de localiser l'executable en cours.");
        }
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a strictly smaller length proves the whole name arrived. Otherwise the loop retries with
        // double the room: 260, 520, 1040.
        if (length < buffer.size()) {
            return std::filesystem::canonical(std::filesystem::path(std::wstring(buffer.data(), length)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace runtime_paths
#endif

/*
 * Derives the install directory from the running executable's location and builds the program
 * names with the platform's suffix.
 */
#include "runtime_paths.hpp"

namespace runtime_paths {

bool is_frozen_runtime() { return true; }

std::filesystem::path runtime_base_dir() { return current_executable_path().parent_path(); }

const std::filesystem::path& BASE_DIR() {
    // Initialised once, even under concurrent first calls, so the returned reference stays valid
    // until static objects are destroyed.
    static const std::filesystem::path base_dir = runtime_base_dir();
    return base_dir;
}

std::string executable_suffix() {
#ifdef _WIN32
    return ".exe";
#else
    return "";
#endif
}

std::string app_executable_name() { return std::string(APP_EXECUTABLE_BASENAME) + executable_suffix(); }

std::string updater_executable_name() {
    return std::string(UPDATER_EXECUTABLE_BASENAME) + executable_suffix();
}

}  // namespace runtime_paths

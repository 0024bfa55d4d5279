// Install directory and executable names of the node and its update helper.
//
// The compiled executable is always the packaged form: the install directory is the directory
// of the running executable, with every symbolic link resolved. Thread-safe: every function
// is a pure read once the process has started.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace runtime_paths {

inline constexpr std::string_view APP_EXECUTABLE_BASENAME = "quarvix-server";
inline constexpr std::string_view UPDATER_EXECUTABLE_BASENAME = "quarvix-updater";

// True when running as the packaged executable, which a compiled build always is.
bool is_frozen_runtime();

// Directory holding the running executable, made absolute with symbolic links resolved.
std::filesystem::path runtime_base_dir();

// The install directory: runtime_base_dir() taken once, at the first call, for the process's
// life. The node and its update helper both name it this way.
const std::filesystem::path& BASE_DIR();

// ".exe" on Windows, empty elsewhere.
std::string executable_suffix();

std::string app_executable_name();
std::string updater_executable_name();

// The running executable's own path, absolute with symbolic links resolved (per platform).
std::filesystem::path current_executable_path();

}  // namespace runtime_paths

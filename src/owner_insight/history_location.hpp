// Where the node keeps its history file: a folder of the node's own user that outlives the
// process and the install directory (an update replaces the install directory), and that is
// neither the storage root (which must hold only the vault) nor a temporary directory (which
// the system empties).
//
// Chosen from the environment at start-up, first match:
//   1. "quarvix-history" in the service's state directory (`STATE_DIRECTORY`, the first entry
//      when it lists several), when the service manager names one;
//   2. on Linux and other Unix systems, "quarvix-server" in `XDG_STATE_HOME`, else in
//      "$HOME/.local/state"; on macOS "$HOME/Library/Application Support/quarvix-server";
//      on Windows "%LOCALAPPDATA%\quarvix-server";
// and the file is "history.bin" in it. Relative directories in the environment are ignored.
// Nothing is created here (the history store makes the folder when it first writes).
//
// Thread-safety: reads the environment; call at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tunnel_client {

// What the folder is chosen from (each empty when unset).
struct HistoryFolderSources {
    std::string state_directory;  // STATE_DIRECTORY
    std::string xdg_state_home;   // XDG_STATE_HOME
    std::string home;             // HOME (USERPROFILE is not used)
    std::string local_app_data;   // LOCALAPPDATA (Windows)
};

// The history file for `sources` (per-OS rules above); nullopt when none qualifies, and the
// history then stays in memory.
std::optional<std::filesystem::path> history_file_for(const HistoryFolderSources& sources);

// The sources of this process's environment.
HistoryFolderSources current_history_folder_sources();

}  // namespace tunnel_client

// Where the automatic update keeps its files, and the install directory it replaces.
//
// UPDATES_DIR belongs to the node's user alone. It is chosen the first time any of these paths
// is asked for, from the environment of that moment (the helper inherits the node's, so both
// find the same folder):
//   1. "quarvix-updater" in the service's state directory, when the service manager names one
//      (`STATE_DIRECTORY`, systemd's StateDirectory=; the first entry when it lists several);
//   2. else "quarvix-updater" in the service's runtime directory (`RUNTIME_DIRECTORY`);
//   3. else "quarvix-updater-{uid}" in the system temporary directory (the user's id on Linux
//      and macOS: a folder that another account created under the shared name never stands in
//      the way); "quarvix-updater" in the per-user temporary directory on Windows.
// DOWNLOADS_DIR ("downloads") and BACKUPS_DIR ("backups") lie in it. Asking for a path creates
// nothing: `_ensure_dir` creates a folder, with any missing parent, when it is first needed.
//
// The helper runs what it finds in these folders: so `_ensure_dir` accepts an update folder
// only when it is a real folder (not a link) owned by this process's user, and makes it
// owner-only (0700). On Windows the per-user temporary directory already is private and
// nothing is checked.
//
// Thread-safety: the paths are fixed once taken (or once a test has placed them) and may be
// read from any thread; `use_update_locations` is for a test's set-up, before other threads run.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

// What the default UPDATES_DIR is chosen from (see above); `user_id` empty on Windows.
struct UpdateFolderSources {
    std::string state_directory;    // STATE_DIRECTORY, as the environment gives it
    std::string runtime_directory;  // RUNTIME_DIRECTORY
    std::filesystem::path temp_dir;
    std::string user_id;
};
std::filesystem::path _default_updates_dir(const UpdateFolderSources& sources);
// The sources of this process: its environment, temporary directory and user.
UpdateFolderSources _current_update_folder_sources();

std::filesystem::path UPDATES_DIR();
std::filesystem::path DOWNLOADS_DIR();
std::filesystem::path BACKUPS_DIR();

// The install directory that the update replaces: the node's install directory (BASE_DIR).
std::filesystem::path update_install_dir();

// Creates `path` with any missing parent (no error when it exists). A folder at or below
// UPDATES_DIR is checked and made owner-only, from UPDATES_DIR down; one that is a link or
// belongs to another user raises std::filesystem::filesystem_error.
void _ensure_dir(const std::filesystem::path& path);

// Places the update folders in `updates_dir` and the install directory at `install_dir`
// instead of their defaults (tests; an empty path keeps that default).
void use_update_locations(std::filesystem::path updates_dir, std::filesystem::path install_dir);

}  // namespace updater

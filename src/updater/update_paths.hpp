// Where the automatic update keeps its files, and the install directory it replaces.
//
// UPDATES_DIR belongs to the node's user alone. Its sources are read from the environment the
// first time any of these paths is asked for:
//   1. "quarvix-updater" in the service's state directory, when the service manager names one
//      (`STATE_DIRECTORY`, systemd's StateDirectory=; the first entry when it lists several);
//   2. else "quarvix-updater" in the service's runtime directory (`RUNTIME_DIRECTORY`);
//   3. else "quarvix-updater-{uid}" in the system temporary directory (the user's id on Linux
//      and macOS: a folder that another account created under the shared name never stands in
//      the way); "quarvix-updater" in the per-user temporary directory on Windows.
// In case 3 on Linux and macOS, another account can still create "quarvix-updater-{uid}" first
// (the temporary directory is everyone's). When that name is taken by something this user
// cannot use (a folder of another owner, a link, a file), the node's own private folder takes
// its place: "quarvix-updater" in `XDG_STATE_HOME`, else in "$HOME/.local/state", provided every
// folder above it that exists belongs to this user or to root and no other account may rename
// entries in it. The switch is journalled once (WARNING, UPDATE: on standard output and to the
// listener of `on_update_folder_fallback`, the node's journal) and holds for the rest of the
// process. With no such folder, the shared one stays and `_ensure_dir` raises its refusal.
// The node passes the folder it uses to the helper on its command line ("--updates-dir"), so
// both always work in the same folder.
//
// DOWNLOADS_DIR ("downloads") and BACKUPS_DIR ("backups") lie in it. Asking for a path creates
// nothing: `_ensure_dir` creates a folder, with any missing parent, when it is first needed.
//
// The helper runs what it finds in these folders: so `_ensure_dir` accepts an update folder
// only when it is a real folder (not a link) owned by this process's user, and makes it
// owner-only (0700). On Windows the per-user temporary directory already is private and
// nothing is checked.
//
// Thread-safety: the paths may be read from any thread (the choice is made under a lock, the
// listener called outside it); `use_update_locations` is for the helper's start and a test's
// set-up, before other threads run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace updater {

// What the default UPDATES_DIR is chosen from (see above); `user_id` empty on Windows.
struct UpdateFolderSources {
    std::string state_directory;    // STATE_DIRECTORY, as the environment gives it
    std::string runtime_directory;  // RUNTIME_DIRECTORY
    std::filesystem::path temp_dir;
    std::string user_id;
    std::string xdg_state_home{};  // XDG_STATE_HOME
    std::string home{};            // HOME
};
// The usual folder: cases 1 to 3 above.
std::filesystem::path _default_updates_dir(const UpdateFolderSources& sources);
// The user's private folder that stands in for a refused case 3 on Linux and macOS;
// nullopt on Windows, under a service manager, or when neither XDG_STATE_HOME nor HOME is an
// absolute path.
std::optional<std::filesystem::path> _private_updates_dir(const UpdateFolderSources& sources);
// The sources of this process: its environment, temporary directory and user.
UpdateFolderSources _current_update_folder_sources();

// The folder to use for `sources`, looking at what is on disk (nothing is created): the usual
// one, or the private one with the journal line that says why.
struct UpdateFolderChoice {
    std::filesystem::path folder;
    std::optional<std::string> fallback_notice;  // set when the private folder was taken
};
UpdateFolderChoice _choose_updates_dir(const UpdateFolderSources& sources);

// Hears the journal line of a switch to the private folder. A switch made before the listener
// was set is told to it at once; an empty function removes it.
void on_update_folder_fallback(std::function<void(const std::string& message)> listener);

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
// instead of their defaults (the helper, given the node's folder on its command line; tests).
// An empty path keeps that default. A placed folder is used as it is, never replaced by the
// private one: `_ensure_dir` checks it all the same.
void use_update_locations(std::filesystem::path updates_dir, std::filesystem::path install_dir);

}  // namespace updater

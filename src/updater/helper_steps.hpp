// The update helper's steps, each on its own: waiting for the node to end, finding the
// software's files in an unpacked package, backing up what they will replace, copying them
// into the install directory, the dependency step of an interpreter-hosted install, and the
// command that starts the node again.
//
// Payload markers are the two executables' names ("quarvix-server", "quarvix-updater", with
// ".exe" on Windows). Top-level entries named in PRESERVED_TOP_LEVEL_NAMES ("stockage", the
// default storage folder, among them) and the apply's own folder (".quarvix-update",
// apply_record.hpp) are never backed up or copied. Top-level entries are handled in name
// order, so a run is repeatable. Every file the backup or the copy writes is written whole
// (file_copy.hpp).
//
// Errors: std::runtime_error with the helper's French messages, std::filesystem's errors for
// the file system. Thread-safety: the helper is single-threaded; no shared state here.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr std::array<std::string_view, 9> PRESERVED_TOP_LEVEL_NAMES = {
    ".git",        ".idea", ".github",  ".vscode",    ".DS_Store",
    "Archive.zip", "venv",  "stockage", "__pycache__"};

inline constexpr std::string_view NO_PAYLOAD_MESSAGE =
    "Archive de mise à jour invalide: les fichiers du logiciel serveur sont introuvables.";
inline constexpr std::string_view NO_RESTART_COMMAND_MESSAGE =
    "Aucune commande de redémarrage valide n'a été fournie.";
inline constexpr std::chrono::seconds DEPENDENCY_INSTALL_LIMIT{600};

// A top-level entry of the install directory that the copy has started to write.
struct TouchedEntry {
    std::string name;
    bool existed_before = false;  // false: the update brought it
};

// Returns once no process with `pid` exists (at once for 0 or below), checking every second;
// raises "Le processus parent {pid} ne s'est pas arrêté dans le délai imparti." after
// `timeout_seconds`.
void _wait_for_process_exit(long long pid, int timeout_seconds = 60);

// The extraction root when a marker lies directly in it, else the folder of the first marker
// found depth-first (the node's name first, then the helper's); raises NO_PAYLOAD_MESSAGE.
std::filesystem::path _locate_payload_root(const std::filesystem::path& extraction_root);

// The top-level entries the copy will write, in the order it writes them, each with whether
// the install directory holds an entry of that name now.
std::vector<TouchedEntry> _payload_entries(const std::filesystem::path& install_dir,
                                           const std::filesystem::path& payload_root);

// Makes the apply folder "<install_dir>/.quarvix-update" (owner-only) and copies into its
// rollback copy "backup" each installed entry that a top-level payload entry will replace,
// links as links, every file and folder flushed; returns the rollback copy folder. Raises,
// touching nothing, when an apply folder is there already (an earlier apply that could not be
// settled keeps its rollback copy); on any other failure the folder it made is removed again.
std::filesystem::path _backup_current_files(const std::filesystem::path& install_dir,
                                            const std::filesystem::path& payload_root);

// The folder that keeps this apply's backup once it is done: BACKUPS_DIR/{UTC %Y%m%d%H%M%S},
// created (reused within one second, merged into).
std::filesystem::path _new_backup_folder();

// Copies the payload's top-level entries into the install directory: folders merged, files
// replaced with their permission bits and times, each in one rename; nothing else is deleted.
// Each entry is added to `touched` (when given) before its first write, so a failure can be
// undone.
void _copy_payload_tree(const std::filesystem::path& payload_root,
                        const std::filesystem::path& install_dir,
                        std::vector<TouchedEntry>* touched = nullptr);

// Runs "{interpreter} -m pip install -r requirements.txt" in the install directory when an
// interpreter is given and the install directory holds requirements.txt, output discarded,
// stopped after `limit`. Never fails: a start failure or the limit is journalled (WARNING).
void _install_dependencies_if_needed(const std::optional<std::filesystem::path>& python_executable,
                                     const std::filesystem::path& install_dir,
                                     std::chrono::seconds limit = DEPENDENCY_INSTALL_LIMIT);

// The restart executable alone; else the interpreter and the restart script; else raises
// NO_RESTART_COMMAND_MESSAGE.
std::vector<std::string> _restart_command(
    const std::optional<std::filesystem::path>& python_executable,
    const std::optional<std::filesystem::path>& restart_script,
    const std::optional<std::filesystem::path>& restart_executable);

}  // namespace updater

// Settling an apply that a power cut, a kill or a service stop ended part-way, at the next
// start of the node or of the helper, before anything else touches the install directory;
// and the last steps that the helper's own apply shares with it.
//
// What the apply folder says decides (apply_record.hpp for its layout):
//   - no apply folder: nothing to do;
//   - an apply folder without a record: the apply was cut while it made the rollback copy, the
//     install was not touched yet; the folder is removed;
//   - a record at stage "copying": every listed entry that existed is put back from the
//     rollback copy, every entry the update brought is removed, then the folder goes (WARNING
//     "Mise à jour {version} interrompue: la version précédente a été restaurée.");
//   - a record at stage "copied": the apply is finished as the helper finishes it: the
//     rollback copy moves into a new backup folder of BACKUPS_DIR, then the folder goes (INFO
//     "Mise à jour {version} interrompue après la copie: son application a été terminée.").
//     From "copied" on, the apply only goes forward: a move that fails (a full disk where the
//     backups lie) leaves the new version in place and the folder for the next start (ERROR
//     line of finish_postponed_message); it never rolls back.
// A record that cannot be trusted (apply_record.hpp), or an apply folder that is not a real
// folder, leaves everything as it stands (ERROR line): nothing is written or removed, inside
// the install directory or outside it. A step that fails also leaves the folder and its record
// (ERROR line), so the next start tries again.
//
// Every step can be done again: a cut while settling is settled at the next start. The record
// is the last thing removed, once what it describes is done and flushed.
//
// Thread-safety: no shared state; nothing coordinates two processes settling one install at
// once (the node settles before it starts its threads, the helper before its apply).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace updater {

enum class SettleAction {
    nothing,      // no unfinished apply (a folder without a record may have been removed)
    rolled_back,  // the previous version is back in place
    completed,    // the new version's apply is finished
    refused,      // the apply folder or its record cannot be trusted: left as it stands
    failed,       // a step failed: left for the next start
};

struct SettledApply {
    SettleAction action = SettleAction::nothing;
    std::string version;  // the record's version; empty when no record was read
    // The journal line to write, channel UPDATE: level "INFO", "WARNING" or "ERROR" and its
    // message; both empty when there is nothing to tell.
    std::string level;
    std::string message;
    // Top-level entries of the install directory that a rollback put back or removed.
    std::vector<std::string> changed_entries;
};

// Settles whatever apply `install_dir` holds unfinished (see above). Never raises. The per-entry
// lines of a rollback go to the update journal (update_log.hpp); the summary line is returned,
// not written, so that each caller journals it where its own lines go.
SettledApply settle_unfinished_apply(const std::filesystem::path& install_dir);

// The helper's last steps once its copy is whole and recorded "copied": moves the rollback copy
// into `backup_dir` (rollback_move.hpp: renamed on the same file system, else copied whole
// through a staging folder before the rollback copy goes; entries of the same name there are
// merged into), then removes the apply folder. Raises std::filesystem::filesystem_error with
// every entry of the rollback copy whole, where it was or in the backup folder; can be done
// again after a failure or a cut.
void finish_apply(const std::filesystem::path& install_dir,
                  const std::filesystem::path& backup_dir);

// The line that tells a finish left to the next start: the new version is in place, and the
// apply folder that still holds the rollback copy and its record is named.
std::string finish_postponed_message(const std::string& version,
                                     const std::filesystem::path& install_dir,
                                     const std::string& error);

// Removes the apply folder, its record first, and flushes the install directory: called once
// what the record describes is done.
void remove_apply_folder(const std::filesystem::path& install_dir);

}  // namespace updater

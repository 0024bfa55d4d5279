// Moving an apply's rollback copy into its backup folder of BACKUPS_DIR, once the new version
// is whole in the install directory and recorded "copied", without ever leaving the rollback
// copy split or half-copied when the move fails.
//
// An entry is renamed into the backup folder when both lie on one file system and the backup
// folder holds no entry of that name yet. Every other entry (the update folder on another file
// system, a temporary directory of its own; a backup folder that two applies of one second
// share) is copied into a staging folder beside the backup folder ("qvix-move-*.tmp" in
// BACKUPS_DIR), each file and folder flushed, then renamed into place (merged into an entry of
// the same name already there). Only once every entry is in place is the rollback copy
// removed. A copy that fails part-way (a full disk) removes its staging folder and leaves the
// rollback copy as it was, whole; a staging folder that a cut left behind is swept by the next
// move, at the next start.
//
// Raises std::filesystem::filesystem_error; can be done again after a failure or a cut.
// Thread-safety: no shared state but the test seam, which is set before any move runs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace updater {

// The name part of the staging folders a move makes in BACKUPS_DIR; a cut may leave one.
inline constexpr std::string_view MOVE_STAGING_PREFIX = "qvix-move-";
inline constexpr std::string_view MOVE_STAGING_SUFFIX = ".tmp";

// Moves every entry of `rollback_copy` into `backup_dir` (which exists), then removes
// `rollback_copy` (see above).
void move_rollback_copy(const std::filesystem::path& rollback_copy,
                        const std::filesystem::path& backup_dir);

// The two steps that meet the other file system: the rename of an entry of the rollback copy
// into the backup folder (its error returned, none on success) and the copy of one entry
// into the staging folder (file_copy.hpp's copy_entry). Tests replace them to stand for a
// backup folder on another file system, or one that fills up part-way.
struct RollbackMoveSteps {
    std::function<std::error_code(const std::filesystem::path& from,
                                  const std::filesystem::path& to)>
        rename;
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
        copy_entry;
};

// Tests only: the steps to use from now on; nullopt restores the real ones.
void use_rollback_move_steps(std::optional<RollbackMoveSteps> steps);

}  // namespace updater

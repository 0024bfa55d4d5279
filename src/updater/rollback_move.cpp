#include "updater/rollback_move.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "updater/file_copy.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int kStagingAttempts = 8;
// Bytes of randomness in a staging folder's name, as in the temporary files' names.
constexpr std::size_t kRandomNameBytes = 16;

std::optional<RollbackMoveSteps>& replaced_steps() {
    static std::optional<RollbackMoveSteps> steps;
    return steps;
}

std::error_code rename_into_backups(const fs::path& from, const fs::path& to) {
    if (replaced_steps() && replaced_steps()->rename) {
        return replaced_steps()->rename(from, to);
    }
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}

void copy_into_staging(const fs::path& from, const fs::path& to) {
    if (replaced_steps() && replaced_steps()->copy_entry) {
        replaced_steps()->copy_entry(from, to);
        return;
    }
    copy_entry(from, to);
}

bool is_staging_folder(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return name.starts_with(MOVE_STAGING_PREFIX) && name.ends_with(MOVE_STAGING_SUFFIX) &&
           entry.is_directory() && !entry.is_symlink();
}

// Staging folders that a cut left in the backups folder: half a copy, of no use to anyone.
void sweep_staging_folders(const fs::path& backups) {
    for (const fs::directory_entry& entry : fs::directory_iterator(backups)) {
        if (is_staging_folder(entry)) {
            fs::remove_all(entry.path());
        }
    }
}

fs::path make_staging_folder(const fs::path& backups) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        fs::path candidate = backups / (std::string(MOVE_STAGING_PREFIX) +
                                        support::crypto::random_hex(kRandomNameBytes) +
                                        std::string(MOVE_STAGING_SUFFIX));
        if (fs::create_directory(candidate)) {
            support::files::secure_dir(candidate);
            return candidate;
        }
    }
    throw fs::filesystem_error("Dossier de transfert impossible à créer", backups,
                               std::make_error_code(std::errc::file_exists));
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Copies `entries` whole into a staging folder beside `backup_dir`, then puts each in place
// there. Nothing of the rollback copy is touched; on failure the staging folder goes.
void copy_through_staging(const std::vector<fs::path>& entries, const fs::path& backup_dir) {
    const fs::path backups = backup_dir.parent_path();
    const fs::path staging = make_staging_folder(backups);
    try {
        for (const fs::path& saved : entries) {
            copy_into_staging(saved, staging / saved.filename());
        }
        support::files::sync_folder(staging);
        for (const fs::path& saved : entries) {
            const fs::path staged = staging / saved.filename();
            const fs::path target = backup_dir / saved.filename();
            if (fs::exists(fs::symlink_status(target))) {
                // A backup folder that two applies of one second share: merged into.
                copy_entry(staged, target);
            } else {
                fs::rename(staged, target);
            }
        }
        support::files::sync_folder(backup_dir);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    // Empty unless an entry was merged; one left behind is swept by the next move.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

}  // namespace

void move_rollback_copy(const fs::path& rollback_copy, const fs::path& backup_dir) {
    const fs::path backups = backup_dir.parent_path();
    sweep_staging_folders(backups);
    std::vector<fs::path> to_copy;
    for (const fs::path& saved : sorted_entries(rollback_copy)) {
        const fs::path target = backup_dir / saved.filename();
        if (!fs::exists(fs::symlink_status(target)) && !rename_into_backups(saved, target)) {
            continue;
        }
        // Another file system, most often: copied.
        to_copy.push_back(saved);
    }
    if (!to_copy.empty()) {
        copy_through_staging(to_copy, backup_dir);
    }
    support::files::sync_folder(backup_dir);
    support::files::sync_folder(backups);
    // Everything the rollback copy held is whole in the backup folder: only now does it go.
    fs::remove_all(rollback_copy);
}

void use_rollback_move_steps(std::optional<RollbackMoveSteps> steps) {
    replaced_steps() = std::move(steps);
}

}  // namespace updater

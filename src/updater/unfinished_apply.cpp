#include "updater/unfinished_apply.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "support/files.hpp"
#include "updater/apply_record.hpp"
#include "updater/file_copy.hpp"
#include "updater/helper_steps.hpp"
#include "updater/rollback_move.hpp"
#include "updater/update_recovery.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

SettledApply told(SettleAction action, std::string version, std::string level,
                  std::string message) {
    SettledApply settled;
    settled.action = action;
    settled.version = std::move(version);
    settled.level = std::move(level);
    settled.message = std::move(message);
    return settled;
}

// Temporary files of a copy that the cut interrupted, at the install directory's top level
// (deeper ones go with the folders a rollback removes or puts back).
void remove_copy_leftovers(const fs::path& install_dir) {
    for (const fs::directory_entry& entry : fs::directory_iterator(install_dir)) {
        const std::string name = entry.path().filename().string();
        // Both the prefix and the suffix must match, and folders are left alone, so an installed
        // file that shares only one of them is kept.
        if (name.starts_with(COPY_TEMPORARY_PREFIX) && name.ends_with(COPY_TEMPORARY_SUFFIX) &&
            entry.is_regular_file()) {
            fs::remove(entry.path());
        }
    }
}

std::vector<std::string> names_of(const std::vector<TouchedEntry>& entries) {
    std::vector<std::string> names;
    for (const TouchedEntry& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

// Leftover temporary files go first, then the recorded entries are restored from the rollback
// copy. The apply folder is removed only once everything is back.
SettledApply roll_back(const fs::path& install_dir, const ApplyRecord& record) {
    remove_copy_leftovers(install_dir);
    const int left =
        restore_touched_entries(install_dir, rollback_copy_folder(install_dir), record.entries);
    // Returning here keeps the record and the rollback copy, which the next start needs for
    // another try.
    if (left > 0) {
        return told(SettleAction::failed, record.version, "ERROR",
                    fmt::format("Mise à jour {} interrompue: {} élément(s) n'ont pas pu être "
                                "restaurés; nouvel essai au prochain démarrage.",
                                record.version, left));
    }
    remove_apply_folder(install_dir);
    SettledApply settled =
        told(SettleAction::rolled_back, record.version, "WARNING",
             fmt::format("Mise à jour {} interrompue: la version précédente a été restaurée.",
                         record.version));
    settled.changed_entries = names_of(record.entries);
    return settled;
}

SettledApply complete(const fs::path& install_dir, const ApplyRecord& record) {
    try {
        finish_apply(install_dir, _new_backup_folder());
    } catch (const std::exception& failure) {
        // The new version stays in place whatever happens: only the move is tried again.
        return told(SettleAction::failed, record.version, "ERROR",
                    finish_postponed_message(record.version, install_dir, failure.what()));
    }
    return told(SettleAction::completed, record.version, "INFO",
                fmt::format("Mise à jour {} interrompue après la copie: son application a été "
                            "terminée.",
                            record.version));
}

}  // namespace

void finish_apply(const fs::path& install_dir, const fs::path& backup_dir) {
    const fs::path rollback_copy = rollback_copy_folder(install_dir);
    if (fs::exists(fs::symlink_status(rollback_copy))) {
        move_rollback_copy(rollback_copy, backup_dir);
    }
    remove_apply_folder(install_dir);
}

std::string finish_postponed_message(const std::string& version, const fs::path& install_dir,
                                     const std::string& error) {
    return fmt::format(
        "Mise à jour {} en place; sa sauvegarde n'a pas pu être rangée ({}) et "
        "reste dans {}: nouvel essai au prochain démarrage.",
        version, error, apply_folder(install_dir).string());
}

void remove_apply_folder(const fs::path& install_dir) {
    // What the record describes must be on disk before the record goes.
    support::files::sync_folder(install_dir);
    const fs::path folder = apply_folder(install_dir);
    // The record goes first, and the sync makes that lasting before the rest is deleted. If
    // remove_all is then cut, the next start finds a folder without a record and simply discards
    // it; the other order could leave a record pointing at a half-deleted rollback copy.
    fs::remove(apply_record_file(install_dir));
    support::files::sync_folder(folder);
    fs::remove_all(folder);
    support::files::sync_folder(install_dir);
}

SettledApply settle_unfinished_apply(const fs::path& install_dir) {
    const fs::path folder = apply_folder(install_dir);
    // Declared outside the try block so that the handler at the end can name the version if the
    // record had been read by then.
    std::string version;
    try {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(folder, error);
        // Tested before `error`, because looking up a missing path may set the error code too, and
        // a missing folder is the normal case.
        if (status.type() == fs::file_type::not_found) {
            return {};
        }
        // The status is that of the path itself, so a link to a folder is refused as well and
        // nothing behind it is touched.
        if (error || fs::is_symlink(status) || !fs::is_directory(status)) {
            return told(SettleAction::refused, "", "ERROR",
                        fmt::format("Mise à jour interrompue laissée en l'état: {} n'est pas un "
                                    "dossier ordinaire.",
                                    folder.string()));
        }
        std::optional<ApplyRecord> record;
        // Handled apart from the outer handler: a refused record gives `refused` and leaves
        // everything on disk, whereas other exceptions give `failed` with the promise of a retry.
        try {
            record = read_apply_record(install_dir);
        } catch (const ApplyRecordError& refused) {
            return told(SettleAction::refused, "", "ERROR",
                        fmt::format("Mise à jour interrompue laissée en l'état: enregistrement {} "
                                    "refusé ({}).",
                                    apply_record_file(install_dir).string(), refused.what()));
        }
        if (!record) {
            // Cut while the rollback copy was being made: the install was not touched.
            fs::remove_all(folder);
            support::files::sync_folder(install_dir);
            return {};
        }
        version = record->version;
        // While copying, the install may mix old and new files, so it goes back; past that stage
        // the new files are in place and only the closing steps remain.
        return record->stage == ApplyStage::copying ? roll_back(install_dir, *record)
                                                    : complete(install_dir, *record);
    } catch (const std::exception& failure) {
        const std::string which =
            version.empty() ? "d'une mise à jour" : fmt::format("de la mise à jour {}", version);
        return told(SettleAction::failed, version, "ERROR",
                    fmt::format("Reprise {} interrompue impossible: {}; nouvel essai au prochain "
                                "démarrage.",
                                which, failure.what()));
    }
}

}  // namespace updater

/*
 * Walks the touched entries backwards and, for each, either hands it to the put_back helper or
 * deletes what was installed. The helper chooses between a folder, link or file copy from the type
 * of the saved entry. Exceptions are caught per entry and turned into a count.
 */
#include "updater/update_recovery.hpp"

#include <fmt/format.h>

#include <system_error>

#include "support/files.hpp"
#include "updater/file_copy.hpp"
#include "updater/update_log.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

void put_back(const fs::path& saved, const fs::path& installed) {
    // symlink_status does not follow links, so a saved link whose target is gone still counts as
    // present and is restored as a link.
    const fs::file_status status = fs::symlink_status(saved);
    // Tested before anything is removed: without a saved copy the installed entry must stay
    // untouched.
    if (!fs::exists(status)) {
        throw fs::filesystem_error("copie de sauvegarde introuvable", saved,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (fs::is_directory(status)) {
        // Files the update added inside the folder go with it.
        fs::remove_all(installed);
        copy_tree_merging(saved, installed);
        return;
    }
    // A folder standing where a file or link belongs has to go first, because neither can replace
    // a directory.
    if (fs::is_directory(fs::symlink_status(installed))) {
        fs::remove_all(installed);
    }
    if (fs::is_symlink(status)) {
        copy_link(saved, installed);
    } else {
        copy_file_with_metadata(saved, installed);
    }
}

}  // namespace

int restore_touched_entries(const fs::path& install_dir, const fs::path& backup_dir,
                            const std::vector<TouchedEntry>& touched) {
    int failures = 0;
    // Latest first: the entry that failed is put back before those that were complete.
    for (auto entry = touched.rbegin(); entry != touched.rend(); ++entry) {
        const fs::path installed = install_dir / entry->name;
        try {
            if (entry->existed_before) {
                put_back(backup_dir / entry->name, installed);
                _append_log(fmt::format("Élément restauré depuis la sauvegarde {}: {}",
                                        backup_dir.string(), entry->name),
                            "INFO", "UPDATE");
            } else {
                // Removing a path that is already gone is not an error, so a repeated run passes
                // here.
                fs::remove_all(installed);
                _append_log(
                    fmt::format("Élément apporté par la mise à jour retiré: {}", entry->name),
                    "INFO", "UPDATE");
            }
        } catch (const std::exception& failure) {
            ++failures;
            _append_log(
                fmt::format("Restauration impossible de {}: {}", entry->name, failure.what()),
                "ERROR", "UPDATE");
        }
    }
    support::files::sync_folder(install_dir);
    return failures;
}

}  // namespace updater

// Undoing a copy that failed or was cut part-way: every top-level entry of the install
// directory that the copy touched is put back as the rollback copy holds it, and an entry the
// update brought is removed, so that the previous version can start again.
//
// Files are put back whole (file_copy.hpp); a folder is removed and copied back, flushed; the
// install directory is flushed once the entries are back. Every step can be done again, so a
// restore cut short is finished by running it once more. An entry said to have existed whose
// copy is missing is left as it stands and counts as not put back.
//
// Each restored or removed entry is journalled (INFO, UPDATE); an entry that cannot be put
// back is journalled (ERROR) and the others are still restored. Never raises. Thread-safety:
// the helper is single-threaded; no shared state here.
#pragma once

#include <filesystem>
#include <vector>

#include "updater/helper_steps.hpp"

namespace updater {

// Returns how many entries could not be put back (0: the install is as it was).
int restore_touched_entries(const std::filesystem::path& install_dir,
                            const std::filesystem::path& backup_dir,
                            const std::vector<TouchedEntry>& touched);

}  // namespace updater

// Undoing a copy that failed part-way: every top-level entry of the install directory that
// the copy touched is put back as the backup holds it, and an entry the update brought is
// removed, so that the previous version can start again.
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

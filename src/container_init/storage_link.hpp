// The node's default storage folder, "stockage" in its install directory, made a link to the
// container's data volume, so that the vault lives on the volume the owner gives for it while
// the install directory stays on a volume of its own. The node resolves the link like any
// storage directory and records where its vault lives in its state folder.
//
// Made once, when nothing stands at that name: a folder or a link already there (an owner's
// own choice, or the vault of a node that kept it in the install directory) is left alone.
//
// Thread-safety: none needed; the container's init calls it once, before the node starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace container_init {

// Links `install_dir`/stockage to `data_dir` when nothing is there yet; returns the line that
// says so, nullopt when something was there already. Throws std::filesystem::filesystem_error
// when the link cannot be made.
std::optional<std::string> link_storage_to_data_volume(const std::filesystem::path& install_dir,
                                                       const std::filesystem::path& data_dir);

}  // namespace container_init

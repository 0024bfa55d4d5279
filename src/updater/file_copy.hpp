// Copies for the update: a file with its permission bits and modification time, and a folder
// tree merged onto another (missing folders created, files of the same relative path replaced,
// other files left where they are; links copied as links, never followed).
//
// Errors are std::filesystem::filesystem_error with the system's text and the path.
// Thread-safety: no shared state; concurrent copies onto the same target are not coordinated.
#pragma once

#include <filesystem>

namespace updater {

// Replaces `target` (a file or a link, removed first) by a copy of the file `source`.
void copy_file_with_metadata(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Merges the tree of folder `source` into folder `target`, creating `target` when missing.
void copy_tree_merging(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace updater

// Copies for the update that a power cut or a kill cannot leave half-written: a file with its
// permission bits and modification time, a link as a link, and a folder tree merged onto
// another (missing folders created, files of the same relative path replaced, other files
// left where they are; links copied as links, never followed).
//
// Contract: a file is written under an exclusive temporary name ("qvix-copy-*.tmp") in the
// target's folder, flushed to stable storage, then renamed over the target, and that folder
// is flushed: whatever the moment of a cut, the target is the old file or the new one, whole.
// A link is made under a temporary name and renamed the same way. Each folder the copy creates
// is flushed into its parent. A target that is a folder where a file or link is copied makes
// the copy fail (nothing is replaced); the temporary file is removed on every failure.
//
// Errors are std::filesystem::filesystem_error with the system's text and the path.
// Thread-safety: no shared state; concurrent copies onto the same target are not coordinated.
#pragma once

#include <filesystem>
#include <string_view>

namespace updater {

// The name part of the temporary files a copy makes beside its target; a cut may leave one.
inline constexpr std::string_view COPY_TEMPORARY_PREFIX = "qvix-copy-";
inline constexpr std::string_view COPY_TEMPORARY_SUFFIX = ".tmp";

// Replaces `target` (a file or a link) by a copy of the file `source`, in one rename.
void copy_file_with_metadata(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Replaces `target` (a file or a link) by a copy of the link `source`, in one rename.
void copy_link(const std::filesystem::path& source, const std::filesystem::path& target);

// Merges the tree of folder `source` into folder `target`, creating `target` when missing.
void copy_tree_merging(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the entry `source` (a link, a folder or a file, by what it is itself) onto `target`
// with the function above that fits it.
void copy_entry(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates `folder` and any missing parent, each flushed into the folder that holds it.
void create_folders_durably(const std::filesystem::path& folder);

}  // namespace updater

// The apply's temporary folder: where the helper extracts a package, a new folder
// "stockage-update-{random}" in the system temporary directory, made owner-only, removed with
// its content when the apply leaves it (update_apply.cpp). A helper killed meanwhile leaves it
// there, up to 1 GiB of extracted files: the next helper removes such leftovers when it starts
// (`sweep_apply_temporary_folders`), before it extracts anything of its own.
//
// Thread-safety: the helper is single-threaded; the sweep keeps no state.
#pragma once

#include <cstddef>
#include <string_view>

namespace updater {

inline constexpr std::string_view APPLY_TEMPORARY_FOLDER_PREFIX = "stockage-update-";

// Removes from the system temporary directory the apply folders that killed helpers left: the
// folders of this account named APPLY_TEMPORARY_FOLDER_PREFIX + ..., older than this process
// (support/leftover_sweep.hpp), each with all it holds, never through a link. Errors are
// ignored. Returns how many went.
std::size_t sweep_apply_temporary_folders() noexcept;

}  // namespace updater

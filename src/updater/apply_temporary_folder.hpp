// The apply's temporary folder: where the helper extracts a package, a new folder in the
// system temporary directory named APPLY_TEMPORARY_FOLDER_PREFIX, the helper's process id, "-"
// and a random part, made owner-only, removed with its content when the apply leaves it
// (update_apply.cpp). A helper killed meanwhile leaves it there, up to 1 GiB of extracted
// files: the next helper removes such leftovers when it starts (`sweep_apply_temporary_folders`),
// before it extracts anything of its own. The process id keeps the folder of a helper still at
// work (another install's, under the same account) from being taken for a leftover, however
// long its apply takes.
//
// Thread-safety: the helper is single-threaded; the functions keep no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view APPLY_TEMPORARY_FOLDER_PREFIX = "stockage-update-";

// A name for this helper's new folder: prefix, process id, "-", 16 random hexadecimal
// characters.
std::string new_apply_temporary_folder_name();

// The process id a folder's name carries; nullopt for a name of another form (an older
// version's "stockage-update-{random}", say).
std::optional<long long> apply_temporary_folder_owner(const std::filesystem::path& folder);

// Removes from the system temporary directory the apply folders that killed helpers left: the
// folders of this account named APPLY_TEMPORARY_FOLDER_PREFIX + ..., older than this process
// (support/leftover_sweep.hpp), whose process is gone (or whose name carries none), each with
// all it holds, never through a link. Errors are ignored. Returns how many went.
std::size_t sweep_apply_temporary_folders() noexcept;

}  // namespace updater

// How many bytes an incoming blob may take on this machine, so that a store task never fills
// the storage disk or the temporary directory beyond what the owner allowed.
//
// The allowance is the smallest of:
// - the declared storage limit (`storage_limit_gb`, when greater than 0), the same envelope the
//   server snapshot reports its allowed free space under;
// - the free space of the storage root's file system, less FREE_SPACE_RESERVE_BYTES;
// - the free space of the temporary directory's file system (where the blob is received),
//   less FREE_SPACE_RESERVE_BYTES.
// A blob is refused before its download when the platform announced a larger size, and its
// download stops as soon as the bytes received pass the allowance. A blob that the vault will
// cut into segments is also checked once received: its temporary copy and its segments stand
// side by side until the cut is done, so the storage disk must still hold its size above the
// reserve (on the same file system as the temporary directory, that space is now smaller).
//
// Thread-safety: the functions read the host afresh and keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/json_values.hpp"

namespace tunnel_client {

// Free space always left on the storage disk and on the disk of the temporary directory, for
// the vault's index, the owner's system and the node's own work.
inline constexpr std::uint64_t FREE_SPACE_RESERVE_BYTES = 256ULL * 1024 * 1024;

// The rule above on given figures: `declared_limit_gb` is the declared limit in GiB (nullopt,
// 0 or negative: none), the two others the free bytes of each file system.
std::uint64_t blob_allowance_bytes(std::optional<double> declared_limit_gb,
                                   std::uint64_t storage_free_bytes, std::uint64_t temp_free_bytes);

// The allowance for `config` (its `storage_limit_gb`) with the free space measured now under
// `storage_root` and `temp_dir`. Throws std::invalid_argument when the limit cannot be read as
// a number, and the file system's error when a free space cannot be read.
std::uint64_t measure_blob_allowance(const support::Json& config,
                                     const std::filesystem::path& storage_root,
                                     const std::filesystem::path& temp_dir);

// The size the task announces in its payload's `taille_octets`, when that is a whole number of
// bytes (a non-negative integer, or a text holding one); nullopt otherwise.
std::optional<std::uint64_t> announced_blob_size(const support::Json& task);

// Whether a received blob of `size_bytes` can still be cut into segments under
// `storage_root`, keeping the reserve. Throws the file system's error when the free space
// cannot be read.
bool room_to_segment(const std::filesystem::path& storage_root, std::uint64_t size_bytes);

// The failure texts of the store task.
std::string announced_size_refused_message(std::uint64_t announced, std::uint64_t allowance);
std::string download_too_large_message(std::uint64_t allowance);
std::string no_room_to_segment_message(std::uint64_t size_bytes);

}  // namespace tunnel_client

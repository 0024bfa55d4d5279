// How many bytes a blob may take on this machine, so that the node never fills the storage
// disk, or holds more than the owner allowed.
//
// The allowance of an incoming blob is the smaller of:
// - what is left of the declared storage limit (`storage_limit_gb`, when greater than 0, the
//   same envelope the server snapshot reports its allowed free space under) once what the
//   vault already holds is counted: the limit is a total for the vault, not a size per blob;
// - the free space of the storage root's file system, less FREE_SPACE_RESERVE_BYTES.
// What the vault holds comes from its index's running totals (vault::LocalVault::totals), never
// from a walk of its objects. A blob is received straight into the vault on the storage disk
// (never in the temporary directory) and takes its room there once, whether it is kept whole or
// cut into segments. It is refused before its download when the platform announced a larger
// size, and its download stops as soon as the bytes received pass the allowance.
//
// A legacy manifest is assembled into a temporary copy before it is returned. The segments it
// lists (a segment listed twice counts twice) may add up to no more than the declared limit,
// the most the node could ever have been asked to hold, nor than the temporary directory's free
// space less the same reserve; the total is checked before anything is copied.
//
// Thread-safety: the functions read the host afresh and keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/json_values.hpp"

namespace tunnel_client {

// Free space always left on the storage disk, for the vault's index, the owner's system and
// the node's own work.
inline constexpr std::uint64_t FREE_SPACE_RESERVE_BYTES = 256ULL * 1024 * 1024;

// The declared limit of `config` (`storage_limit_gb`) in GiB, read as the snapshot reads it:
// nullopt when empty. Throws std::invalid_argument when it cannot be read as a number.
std::optional<double> declared_storage_limit_gb(const support::Json& config);

// The rule above on given figures: `declared_limit_gb` is the declared limit in GiB (nullopt,
// 0 or negative: none), `storage_free_bytes` the free bytes of the storage disk,
// `vault_held_bytes` what the vault holds. The held bytes count against the declared limit
// only: the disk's free space has them deducted already.
std::uint64_t blob_allowance_bytes(std::optional<double> declared_limit_gb,
                                   std::uint64_t storage_free_bytes,
                                   std::uint64_t vault_held_bytes);

// The allowance for `config` (its `storage_limit_gb`) with the free space measured now under
// `storage_root` and `vault_held_bytes` held by the vault. Throws std::invalid_argument when the
// limit cannot be read as a number, and the file system's error when the free space cannot be
// read.
std::uint64_t measure_blob_allowance(const support::Json& config,
                                     const std::filesystem::path& storage_root,
                                     std::uint64_t vault_held_bytes);

// The most bytes a legacy manifest may assemble into a copy in `temp_dir`: the declared limit
// of `config`, and `temp_dir`'s free space less FREE_SPACE_RESERVE_BYTES. Throws as
// measure_blob_allowance does.
std::uint64_t measure_legacy_assembly_bound(const support::Json& config,
                                            const std::filesystem::path& temp_dir);

// The size the task announces in its payload's `taille_octets`, when that is a whole number of
// bytes (a non-negative integer, or a text holding one); nullopt otherwise.
std::optional<std::uint64_t> announced_blob_size(const support::Json& task);

// The failure texts of the store task (`allowance` is what was left when the store began).
std::string announced_size_refused_message(std::uint64_t announced, std::uint64_t allowance);
std::string download_too_large_message(std::uint64_t allowance);
// The refusal of a legacy manifest whose segments add up to `total` bytes, beyond `bound`.
std::string legacy_manifest_too_large_message(std::uint64_t total, std::uint64_t bound);

}  // namespace tunnel_client

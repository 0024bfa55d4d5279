// How many bytes an incoming blob may take on this machine, so that a store task never fills
// the storage disk beyond what the owner allowed.
//
// The allowance is the smaller of:
// - the declared storage limit (`storage_limit_gb`, when greater than 0), the same envelope the
//   server snapshot reports its allowed free space under;
// - the free space of the storage root's file system, less FREE_SPACE_RESERVE_BYTES.
// A blob is received straight into the vault on the storage disk (never in the temporary
// directory) and takes its room there once, whether it is kept whole or cut into segments. It
// is refused before its download when the platform announced a larger size, and its download
// stops as soon as the bytes received pass the allowance.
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

// The rule above on given figures: `declared_limit_gb` is the declared limit in GiB (nullopt,
// 0 or negative: none), `storage_free_bytes` the free bytes of the storage disk.
std::uint64_t blob_allowance_bytes(std::optional<double> declared_limit_gb,
                                   std::uint64_t storage_free_bytes);

// The allowance for `config` (its `storage_limit_gb`) with the free space measured now under
// `storage_root`. Throws std::invalid_argument when the limit cannot be read as a number, and
// the file system's error when the free space cannot be read.
std::uint64_t measure_blob_allowance(const support::Json& config,
                                     const std::filesystem::path& storage_root);

// The size the task announces in its payload's `taille_octets`, when that is a whole number of
// bytes (a non-negative integer, or a text holding one); nullopt otherwise.
std::optional<std::uint64_t> announced_blob_size(const support::Json& task);

// The failure texts of the store task.
std::string announced_size_refused_message(std::uint64_t announced, std::uint64_t allowance);
std::string download_too_large_message(std::uint64_t allowance);

}  // namespace tunnel_client

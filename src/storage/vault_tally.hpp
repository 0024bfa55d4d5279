// How much the vault holds: the number of object files below ".qvix-vault/objects" of the
// storage root and their bytes (a blob from the segmentation threshold on is several objects).
//
// The tally counts the object files on the disk, without the vault key, by one walk of the
// objects folder that never follows a link. The agent thread measures it at most every TALLY_MAX_AGE_SECONDS (and at once when the
// storage root changes); readers (the owner's alerts, /metrics) only read the last measure and
// never walk the disk on a request.
//
// Thread-safety: any thread; the last measure is kept under a lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tunnel_client {

inline constexpr double TALLY_MAX_AGE_SECONDS = 600.0;

struct VaultTally {
    bool known = false;  // false until a first measure found a vault folder
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    double measured_at = 0.0;  // seconds since the epoch
};

// Walks the objects folder of the vault below `storage_root`. `known` is false when the root
// holds no vault folder (or it is a link); unreadable entries are skipped.
VaultTally measure_vault_objects(const std::filesystem::path& storage_root, double now);

// Measures again when the last measure is older than TALLY_MAX_AGE_SECONDS (by `now`) or was
// taken for another root.
void refresh_vault_tally(const std::filesystem::path& storage_root, double now);

// The last measure.
VaultTally vault_tally();

// Forgets the last measure (tests).
void forget_vault_tally();

}  // namespace tunnel_client

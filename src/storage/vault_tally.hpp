// How much the vault holds: the number of object files below ".qvix-vault/objects" of the
// storage root and their bytes (a blob from the segmentation threshold on is several objects).
//
// The tally counts the object files on the disk, without the vault key, by one walk of the
// objects folder that never follows a link. The agent thread measures it at most every
// TALLY_MAX_AGE_SECONDS (and at once when the storage root changes); readers (the owner's
// alerts, /metrics, the page) only read the last measure and never walk the disk on a request.
//
// Object files that nothing in the vault names ("objets orphelins", vault/object_census.hpp)
// are counted apart, by the vault with its key, at each measure: they are left out of the
// objects and bytes held. Until the vault can count them (no vault key yet, an unreadable
// index) every object file counts as held and `orphans_known` is false.
//
// Thread-safety: any thread; the last measure is kept under a lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vault/object_census.hpp"

namespace tunnel_client {

inline constexpr double TALLY_MAX_AGE_SECONDS = 600.0;

struct VaultTally {
    bool known = false;         // false until a first measure found a vault folder
    std::uint64_t objects = 0;  // held: the object files, orphans left out when known
    std::uint64_t bytes = 0;
    double measured_at = 0.0;  // seconds since the epoch
    bool orphans_known = false;
    std::uint64_t orphan_objects = 0;
    std::uint64_t orphan_bytes = 0;
};

// Counts the vault's orphan objects; nullopt when it cannot (no vault key, an unreadable
// index). The agent gives one that opens the vault with its key.
using OrphanCounter = std::function<std::optional<vault::OrphanObjects>()>;

// Walks the objects folder of the vault below `storage_root`. `known` is false when the root
// holds no vault folder (or it is a link); unreadable entries are skipped. With
// `count_orphans`, orphans are counted apart (see above).
VaultTally measure_vault_objects(const std::filesystem::path& storage_root, double now,
                                 const OrphanCounter& count_orphans = {});

// Measures again when the last measure is older than TALLY_MAX_AGE_SECONDS (by `now`) or was
// taken for another root.
void refresh_vault_tally(const std::filesystem::path& storage_root, double now,
                         const OrphanCounter& count_orphans = {});

// The last measure.
VaultTally vault_tally();

// Forgets the last measure (tests).
void forget_vault_tally();

}  // namespace tunnel_client

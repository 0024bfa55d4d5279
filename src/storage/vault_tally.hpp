// How much the vault holds: the blobs, the objects their records name and the bytes their
// recorded sizes add up to, from the index's running totals (updated in the transaction of
// every store and delete, read in one row: vault/sealed_index.hpp), and the object files that
// nothing names ("objets orphelins", vault/object_census.hpp) from the background audit's last
// complete census (agent/vault_audit.hpp).
//
// Nothing here walks the disk. The agent thread reads the totals at each pass; readers (the
// owner's alerts, /metrics, the page) only read the last figures and never touch the vault on
// a request. Until the agent can read the index (no vault key yet, an unreadable index) the
// figures are unknown; until a census is complete the orphans are unknown.
//
// Thread-safety: any thread; the last figures are kept under a lock of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vault/object_census.hpp"
#include "vault/sealed_index.hpp"

namespace tunnel_client {

struct VaultTally {
    bool known = false;          // false until the index's totals were read for this root
    std::uint64_t objects = 0;   // the object files the records of the blobs held name
    std::uint64_t bytes = 0;     // the blobs' recorded sizes
    double measured_at = 0.0;    // seconds since the epoch
    bool orphans_known = false;  // a census of this root is complete
    std::uint64_t orphan_objects = 0;
    std::uint64_t orphan_bytes = 0;
    std::uint64_t blobs = 0;  // blobs held
    double orphans_counted_at = 0.0;
};

// The index's running totals.
struct VaultFigures {
    vault::BlobTotals held;
    std::uint64_t objects = 0;
};

// Reads the figures; nullopt when it cannot (no vault key, an unreadable index). The agent
// gives one that opens the vault with its key.
using VaultFiguresReader = std::function<std::optional<VaultFigures>()>;

// Takes the figures `read` gives for `storage_root` (one row of the index: the same cost with a
// thousand blobs or a million). When it cannot read them they stay as they were for that root
// and become unknown for another. A census of another root is forgotten.
void refresh_vault_tally(const std::filesystem::path& storage_root, double now,
                         const VaultFiguresReader& read);

// The orphans of a census of `storage_root` completed at `now`: shown until the next one.
void record_orphan_census(const std::filesystem::path& storage_root,
                          const vault::OrphanObjects& orphans, double now);

// The last figures.
VaultTally vault_tally();

// Forgets the last figures (tests).
void forget_vault_tally();

}  // namespace tunnel_client

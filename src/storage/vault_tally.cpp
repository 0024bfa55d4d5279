/*
 * Keeps one set of figures for the whole process, in two halves that arrive separately: the index
 * totals and the orphan census. Each half carries the root it was taken from. refresh_vault_tally
 * and record_orphan_census fill them, and vault_tally hands out a copy that shows the census only
 * when both roots match.
 */
#include "storage/vault_tally.hpp"

#include <mutex>

namespace tunnel_client {

namespace fs = std::filesystem;

namespace {

struct LastFigures {
    std::mutex lock;
    fs::path root;         // the root the figures are of
    fs::path census_root;  // the root the census is of
    VaultTally tally;
};

LastFigures& last_figures() {
    static LastFigures instance;
    return instance;
}

void forget_census(VaultTally& tally) {
    tally.orphans_known = false;
    tally.orphan_objects = 0;
    tally.orphan_bytes = 0;
    tally.orphans_counted_at = 0.0;
}

}  // namespace

void refresh_vault_tally(const fs::path& storage_root, double now, const VaultFiguresReader& read) {
    // Read without the lock: readers keep the previous figures meanwhile.
    const std::optional<VaultFigures> figures = read ? read() : std::nullopt;
    LastFigures& last = last_figures();
    std::lock_guard<std::mutex> guard(last.lock);
    // The old numbers stay in place after a change of root; only known says whether they count.
    if (last.root != storage_root) {
        last.root = storage_root;
        last.tally.known = false;
    }
    if (last.census_root != storage_root) {
        forget_census(last.tally);
    }
    // A failed read comes after the root checks, so figures of the same root survive it and those
    // of another are already unknown.
    if (!figures) {
        return;
    }
    last.tally.known = true;
    last.tally.blobs = figures->held.blobs;
    last.tally.bytes = figures->held.bytes;
    last.tally.objects = figures->objects;
    last.tally.measured_at = now;
}

void record_orphan_census(const fs::path& storage_root, const vault::OrphanObjects& orphans,
                          double now) {
    LastFigures& last = last_figures();
    std::lock_guard<std::mutex> guard(last.lock);
    last.census_root = storage_root;
    last.tally.orphans_known = true;
    last.tally.orphan_objects = orphans.objects;
    last.tally.orphan_bytes = orphans.bytes;
    last.tally.orphans_counted_at = now;
}

VaultTally vault_tally() {
    LastFigures& last = last_figures();
    std::lock_guard<std::mutex> guard(last.lock);
    // Works on a copy: a census of root B recorded while the figures are still of A is hidden
    // here, then shown once a refresh for B makes the roots equal.
    VaultTally tally = last.tally;
    // A census of another root than the figures' says nothing of this one.
    if (last.census_root != last.root) {
        forget_census(tally);
    }
    return tally;
}

void forget_vault_tally() {
    LastFigures& last = last_figures();
    std::lock_guard<std::mutex> guard(last.lock);
    last.root.clear();
    last.census_root.clear();
    last.tally = VaultTally{};
}

}  // namespace tunnel_client

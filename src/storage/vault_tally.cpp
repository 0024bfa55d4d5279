#include "storage/vault_tally.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>

#include "vault/local_vault.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;

namespace {

struct LastMeasure {
    std::mutex lock;
    fs::path root;
    VaultTally tally;
    bool taken = false;
};

LastMeasure& last_measure() {
    static LastMeasure instance;
    return instance;
}

bool is_real_directory(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory && !error;
}

}  // namespace

VaultTally measure_vault_objects(const fs::path& storage_root, double now,
                                 const OrphanCounter& count_orphans) {
    VaultTally tally;
    tally.measured_at = now;
    const fs::path vault_dir = storage_root / vault::VAULT_DIRNAME;
    const fs::path objects = vault_dir / vault::VAULT_OBJECTS_DIRNAME;
    if (!is_real_directory(vault_dir)) {
        return tally;
    }
    tally.known = true;
    if (!is_real_directory(objects)) {
        return tally;
    }
    // First, so that what the vault finishes of its intent log meanwhile is gone before the walk.
    const std::optional<vault::OrphanObjects> orphans =
        count_orphans ? count_orphans() : std::nullopt;
    std::error_code error;
    // Links to folders are not followed (the iterator's default); entries that vanish or
    // cannot be read while the agent works are skipped.
    fs::recursive_directory_iterator walk(objects, fs::directory_options::skip_permission_denied,
                                          error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        std::error_code entry_error;
        const fs::file_status status = walk->symlink_status(entry_error);
        if (entry_error || status.type() != fs::file_type::regular) {
            continue;
        }
        const std::uintmax_t size = walk->file_size(entry_error);
        if (entry_error) {
            continue;
        }
        ++tally.objects;
        tally.bytes += size;
    }
    if (orphans) {
        // Counted just before the walk, on the same thread as every store, so both saw the
        // same files; bounded all the same, should a file have changed in between.
        tally.orphans_known = true;
        tally.orphan_objects = std::min(orphans->objects, tally.objects);
        tally.orphan_bytes = std::min(orphans->bytes, tally.bytes);
        tally.objects -= tally.orphan_objects;
        tally.bytes -= tally.orphan_bytes;
    }
    return tally;
}

void refresh_vault_tally(const fs::path& storage_root, double now,
                         const OrphanCounter& count_orphans) {
    LastMeasure& last = last_measure();
    {
        std::lock_guard<std::mutex> guard(last.lock);
        if (last.taken && last.root == storage_root &&
            std::fabs(now - last.tally.measured_at) < TALLY_MAX_AGE_SECONDS) {
            return;
        }
    }
    // The walk runs without the lock: readers keep the previous measure meanwhile.
    const VaultTally measured = measure_vault_objects(storage_root, now, count_orphans);
    std::lock_guard<std::mutex> guard(last.lock);
    last.root = storage_root;
    last.tally = measured;
    last.taken = true;
}

VaultTally vault_tally() {
    LastMeasure& last = last_measure();
    std::lock_guard<std::mutex> guard(last.lock);
    return last.tally;
}

void forget_vault_tally() {
    LastMeasure& last = last_measure();
    std::lock_guard<std::mutex> guard(last.lock);
    last.root.clear();
    last.tally = VaultTally{};
    last.taken = false;
}

}  // namespace tunnel_client

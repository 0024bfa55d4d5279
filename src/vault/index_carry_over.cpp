#include "vault/index_carry_over.hpp"

#include <atomic>

#include "support/leftover_sweep.hpp"

namespace vault {
namespace fs = std::filesystem;
using support::Json;

namespace {

std::atomic<CarryOverHook> carry_over_hook{nullptr};

void reach(CarryOverStep step, std::size_t records) {
    if (const CarryOverHook hook = carry_over_hook.load())
        hook(step, records);
}

// Retires the older index once the database holds everything. A failure here loses nothing:
// the complete database is what is read, and the next opening tries again.
void retire_quietly(const LegacyIndexFile& legacy) {
    try {
        legacy.retire();
    } catch (const std::exception&) {
    }
}

}  // namespace

void set_carry_over_hook(CarryOverHook hook) {
    carry_over_hook.store(hook);
}

std::optional<SealedIndex> open_vault_index(const fs::path& vault_dir,
                                            const support::crypto::Aes256Key& key,
                                            const IndexFallbackHandler& on_fallback, bool create) {
    const fs::path db_path = vault_dir / VAULT_INDEX_DB_FILENAME;
    const LegacyIndexFile legacy(vault_dir, key, on_fallback);
    // A vault is opened for every operation: its folder is swept at the first opening only.
    static support::files::FirstUseOfFolder first_opening;
    if (first_opening.first_use(vault_dir))
        (void)legacy.sweep_leftovers();
    if (std::optional<SealedIndex> index = SealedIndex::open(db_path, key)) {
        if (legacy.present())
            retire_quietly(legacy);  // a carry-over interrupted after its commit
        return index;
    }
    if (legacy.present()) {
        // Read and authenticated before anything is written.
        const VaultIndex carried = legacy.load();
        SealedIndex index =
            SealedIndex::create(db_path, key, [&carried](const SealedIndex::Sink& add) {
                std::size_t written = 0;
                carried.for_each([&](const std::string& blob_id, const Json& descriptor) {
                    add(blob_id, descriptor);
                    reach(CarryOverStep::record_written, ++written);
                });
                reach(CarryOverStep::before_commit, written);
            });
        reach(CarryOverStep::committed, 0);
        retire_quietly(legacy);
        reach(CarryOverStep::retired, 0);
        return index;
    }
    if (!create)
        return std::nullopt;
    return SealedIndex::create(db_path, key, {});
}

}  // namespace vault

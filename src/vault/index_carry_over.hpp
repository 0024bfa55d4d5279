// Opening the vault's index, carrying an older vault over on first use.
//
// A vault whose index is complete in index.db (sealed_index.hpp) is opened as it is: nothing
// is read but the key check, whatever the number of blobs. A vault that still has the index
// of older versions (index.enc, legacy_index.hpp) is carried over in one crash-safe step:
//   1. index.enc (or its previous generation) is read and authenticated; under another key
//      this fails as any operation did before, with nothing written;
//   2. every record goes into index.db in one transaction, with the key check that marks the
//      index complete; a crash before the commit leaves index.db without it, and the next
//      opening starts again from index.enc, which is untouched;
//   3. only then is index.enc retired (renamed index.enc.carried-over, index.enc.prev
//      removed); a crash before or during that is finished by the next opening, which finds
//      the complete index.db and retires what is left.
// At every instant the vault opens and holds every record it held before. The first opening of
// a vault folder in the process also sweeps the older index's temporary files that killed
// processes left there (LegacyIndexFile::sweep_leftovers).
//
// Thread-safety: as SealedIndex; the carry-over itself waits for another connection that is
// carrying over the same vault and then opens its result.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "support/crypto.hpp"
#include "vault/legacy_index.hpp"
#include "vault/sealed_index.hpp"

namespace vault {

// Points of the carry-over at which a test may stop the process.
enum class CarryOverStep {
    record_written,  // one more record written inside the transaction (not yet committed)
    before_commit,   // every record written, the transaction not yet committed
    committed,       // index.db complete, index.enc not yet retired
    retired,         // index.enc renamed and index.enc.prev removed
};
using CarryOverHook = void (*)(CarryOverStep step, std::size_t records_written);

// For tests only: called at each step of every carry-over of the process (nullptr: none).
void set_carry_over_hook(CarryOverHook hook);

// The vault's index: the complete index.db; else the index carried over from index.enc; else,
// when `create` is true, a new empty index.db; else nullopt (a vault without an index yet,
// which holds no blob; nothing is written then). Throws AuthenticationError under another key
// and the failures of SealedIndex and LegacyIndexFile.
std::optional<SealedIndex> open_vault_index(const std::filesystem::path& vault_dir,
                                            const support::crypto::Aes256Key& key,
                                            const IndexFallbackHandler& on_fallback, bool create);

}  // namespace vault

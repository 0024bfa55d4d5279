// LegacyIndexFile: the vault index in the form older versions kept it, read once so that the
// vault can be carried over into its sealed index database (sealed_index.hpp), then retired.
//
// That form is one file, index.enc: a 12-byte nonce, then the whole index as compact JSON
// ({"version":"v1","objects":{blob id: descriptor}}) sealed with AES-256-GCM under the vault
// key, without associated data. Beside it, index.enc.prev holds the generation before it.
// When index.enc is missing, too short or fails authentication while index.enc.prev
// authenticates under the same key, the previous generation is read (losing at most the last
// operation), put back as index.enc at once, and the fall-back is reported to the handler.
// When neither authenticates (another key), nothing is touched and the current file's own
// failure is raised: "Index coffre corrompu." when too short, else AuthenticationError (an
// empty message).
//
// Retiring, once every record sits in the database: index.enc is renamed to
// index.enc.carried-over (kept for a manual return to an older version; see README) and
// index.enc.prev is removed. Each step is one rename or one removal, and retiring again
// after an interruption finishes the job.
//
// index.enc is written (here, and by older versions at every change) through a temporary file
// "qvix-index-*.enc" flushed and renamed over it; one that a killed process left is removed by
// `sweep_leftovers` (support/leftover_sweep.hpp).
//
// Thread-safety: none; one object belongs to one vault operation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/crypto.hpp"
#include "vault/vault_index.hpp"

namespace vault {

inline constexpr std::string_view VAULT_INDEX_FILENAME = "index.enc";
// The generation of the index before the current one, beside it in the vault folder.
inline constexpr std::string_view VAULT_PREVIOUS_INDEX_FILENAME = "index.enc.prev";
// index.enc once the vault has been carried over; no version of the node reads it.
inline constexpr std::string_view VAULT_CARRIED_INDEX_FILENAME = "index.enc.carried-over";
// The temporary file an index.enc is written through, in the vault folder: the prefix, 32
// random hexadecimal characters, the suffix (as older versions named it too).
inline constexpr std::string_view VAULT_INDEX_TEMP_PREFIX = "qvix-index-";
inline constexpr std::string_view VAULT_INDEX_TEMP_SUFFIX = ".enc";

// Why the current index file was set aside for the previous generation.
enum class IndexFault {
    missing,            // index.enc is gone while index.enc.prev is there
    too_short,          // fewer bytes than a nonce and one byte of content
    not_authenticated,  // AES-GCM authentication failed: the file was altered or truncated
};

// What a fall-back to the previous generation reports.
struct IndexFallback {
    IndexFault fault = IndexFault::not_authenticated;
    // Empty when the previous generation was put back as index.enc; otherwise the error that
    // prevented it.
    std::string restore_error;
};

using IndexFallbackHandler = std::function<void(const IndexFallback&)>;

class LegacyIndexFile {
  public:
    // `key` is copied and wiped again on destruction.
    LegacyIndexFile(std::filesystem::path vault_dir, const support::crypto::Aes256Key& key,
                    IndexFallbackHandler on_fallback);
    ~LegacyIndexFile();
    LegacyIndexFile(const LegacyIndexFile&) = delete;
    LegacyIndexFile& operator=(const LegacyIndexFile&) = delete;

    // Whether index.enc or index.enc.prev is there.
    bool present() const;
    // The index, from index.enc or its previous generation (see above). Throws as described
    // above, "Index coffre invalide." for an authenticated text that is not a JSON object.
    VaultIndex load() const;
    // Renames index.enc to index.enc.carried-over (replacing an older one) and removes
    // index.enc.prev. Throws filesystem_error when a step fails.
    void retire() const;
    // Removes the temporary index files that killed processes left in the vault folder (those
    // older than this process); errors are ignored. Returns how many went.
    std::size_t sweep_leftovers() const;

    std::filesystem::path current_path() const { return vault_dir_ / VAULT_INDEX_FILENAME; }
    std::filesystem::path previous_path() const {
        return vault_dir_ / VAULT_PREVIOUS_INDEX_FILENAME;
    }
    std::filesystem::path carried_path() const { return vault_dir_ / VAULT_CARRIED_INDEX_FILENAME; }

  private:
    // The plaintext of a sealed index file, or nullopt (with the reason) when it is too short
    // or fails authentication.
    std::optional<std::string> _open_sealed(std::string_view bytes, IndexFault& fault) const;
    // Writes `sealed_file` as index.enc through an exclusive "qvix-index-" temporary file.
    void _replace_current(std::string_view sealed_file) const;
    void _report(const IndexFallback& event) const;

    std::filesystem::path vault_dir_;
    support::crypto::Aes256Key key_{};
    IndexFallbackHandler on_fallback_;
};

}  // namespace vault

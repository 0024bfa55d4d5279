// Where the node's vault lives, remembered across restarts: the storage root that holds it (as
// configured) and the vault's id (vault/vault_identity.hpp). The use rule of storage_root.hpp
// reads it, so that a node started while its storage disk is away (a mount point left empty, a
// disk mounted late) takes the empty place for what it is and creates nothing there.
//
// The record is kept in memory and, once a file is given (the node's own state folder, the one
// its history uses; never the storage root, which may be the disk that goes away), in a small
// owner-only JSON file, "vault-location.json":
//
//   {"storage_root":"/mnt/disque/quarvix","vault_id":"<32 hexadecimal characters>"}
//
// written whole and durably (an exclusive temporary file beside it, "qvix-vault-location-*.tmp",
// flushed, renamed over the file, the folder flushed; one that a killed writer left is swept
// when the next process first uses the file). A file that cannot be read as such a record counts as
// none, with a WARNING line in the journal (SYSTEM); so does a failure to write it, and the record
// then lives in memory for the rest of the run.
//
// Thread-safety: a VaultLocationBook may be used from any thread; one lock of its own guards
// its record and its file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel_client::storage_roots {

inline constexpr std::string_view VAULT_LOCATION_FILENAME = "vault-location.json";

struct VaultLocation {
    std::filesystem::path root;  // the storage root as configured: absolute, lexically normal
    std::string vault_id;
    bool operator==(const VaultLocation&) const = default;
};

// The file's text for `location`, and back: nullopt for a text that is not such a record (not
// a JSON object, a member missing or empty).
std::string vault_location_text(const VaultLocation& location);
std::optional<VaultLocation> parse_vault_location(std::string_view text);

class VaultLocationBook {
  public:
    // A book in memory only, until use_file.
    VaultLocationBook() = default;
    VaultLocationBook(const VaultLocationBook&) = delete;
    VaultLocationBook& operator=(const VaultLocationBook&) = delete;

    // Keeps the record in `file` from now on and reads what it holds (a missing file holds
    // nothing).
    void use_file(const std::filesystem::path& file);
    std::optional<std::filesystem::path> file() const;

    std::optional<VaultLocation> recorded() const;
    // Remembers `location` and writes the file when the record changes. Never throws: a
    // failure to write is journalled (once per distinct text), the record kept in memory, and
    // the write tried again at the next call.
    void record(const VaultLocation& location);

  private:
    mutable std::mutex lock_;
    std::optional<std::filesystem::path> file_;
    std::optional<VaultLocation> recorded_;
    bool file_holds_record_ = false;
    std::string last_failure_;
};

// The node's own book, which current_context() hands the use rule. The agent's start-up points
// it at the state folder (use_file).
VaultLocationBook& node_vault_locations();

}  // namespace tunnel_client::storage_roots

// LocalVault: the blobs the platform hands to the node, kept under the storage root in files
// with random names, with an index (blob id -> files and their SHA-256 digests) encrypted and
// authenticated with AES-256-GCM under the vault key.
//
// Blob contents are written exactly as received; large blobs are cut into segments. Every read
// verifies the recorded digests, and the wording of those failures is part of the interface:
// task processing recognises integrity incidents by it. The vault knows nothing of the
// platform, the configuration or the journal.
//
// Two generations of the index: every save first keeps the current index.enc as
// index.enc.prev (a second name for the same file, renamed into place), then renames the new
// index over index.enc. At every instant index.enc is whole and authenticates, and
// index.enc.prev holds the generation before it. When index.enc is missing, too short or fails
// authentication while index.enc.prev authenticates under the same key, the vault reads the
// previous generation (losing at most the last operation), puts it back as index.enc at once
// (index.enc.prev itself stays as it is) and reports the fall-back to the handler given with
// on_index_fallback. When neither authenticates (another key), nothing is touched and the
// current index's own failure is raised. No object file is ever deleted because no index
// names it.
//
// Thread-safety: one instance per operation, used by one thread; the agent performs one task
// at a time, so no two instances write the same index at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_values.hpp"
#include "vault/vault_index.hpp"

namespace vault {

inline constexpr std::string_view VAULT_DIRNAME = ".qvix-vault";
inline constexpr std::string_view VAULT_OBJECTS_DIRNAME = "objects";
inline constexpr std::string_view VAULT_INDEX_FILENAME = "index.enc";
inline constexpr std::string_view VAULT_INDEX_VERSION = "v1";
// The generation of the index before the current one, beside it in the vault folder.
inline constexpr std::string_view VAULT_PREVIOUS_INDEX_FILENAME = "index.enc.prev";

// What store_blob returns: the reference "vault://{blob_id}", the size in bytes, a message.
struct StoredBlob {
    std::string reference;
    std::uint64_t size_bytes = 0;
    std::string message;
};

// A file holding the whole blob; `temporary` when the caller must remove it after use.
struct MaterializedBlob {
    std::filesystem::path path;
    bool temporary = false;
};

// The vault objects that hold a blob, each checked (existence and recorded digest), in blob
// order: the blob is their concatenation. The caller reads them in place and never deletes
// them.
struct VerifiedBlob {
    std::vector<std::filesystem::path> objects;
    bool segmented = false;
};

// Digests of a temporary file taken by the caller while writing it, so that the vault need not
// read the file again: the whole file's, and those of its consecutive pieces of
// `segment_size_bytes` (support::crypto::PieceSha256).
struct TempFileDigests {
    std::string whole;
    std::uint64_t segment_size_bytes = 0;
    std::vector<std::string> segments;
};

// Why the current index was set aside for the previous generation.
enum class IndexFault {
    missing,            // index.enc is gone while index.enc.prev is there
    too_short,          // fewer bytes than a nonce and one byte of content
    not_authenticated,  // AES-GCM authentication failed: the file was altered or truncated
};

// What a fall-back to the previous generation reports.
struct IndexFallback {
    IndexFault fault = IndexFault::not_authenticated;
    // Empty when the previous generation was put back as index.enc; otherwise the error that
    // prevented it (the next operation then falls back again).
    std::string restore_error;
};

using IndexFallbackHandler = std::function<void(const IndexFallback&)>;

// Which missing folders the constructor creates. A folder it creates gets mode 0700; a folder
// that was there keeps its mode. The vault and objects folders must be real folders, never
// links.
enum class VaultFolders {
    // The storage root (with its parents), the vault folder and the objects folder: for a vault
    // used on its own.
    create_all,
    // The vault and objects folders, inside a storage root that must exist: the node's first
    // store into a root it has checked.
    create_in_root,
    // Only the objects folder: the storage root and the vault folder must exist, so that a
    // vanished disk is never mistaken for an empty vault.
    existing,
};

class LocalVault {
  public:
    // Resolves the storage root, decodes the Base64 key (32 bytes), lays out the folders as
    // `folders` says. Throws std::runtime_error with the key messages on a bad key,
    // "Répertoire de stockage introuvable : {root}." for a missing root that is not to be
    // created, "Aucun coffre dans le répertoire de stockage {root}." for a missing vault
    // folder that is not to be created, the containment message for a vault or objects folder
    // that is a link, and filesystem_error when a folder cannot be created.
    LocalVault(const std::filesystem::path& storage_root, const std::string& key_b64,
               long long segment_size_mb, VaultFolders folders = VaultFolders::create_all);
    // Wipes the key from memory.
    ~LocalVault();
    LocalVault(const LocalVault&) = delete;
    LocalVault& operator=(const LocalVault&) = delete;
    LocalVault(LocalVault&&) noexcept;
    LocalVault& operator=(LocalVault&&) noexcept;

    // The segment size a vault opened with `segment_size_mb` cuts blobs at (at least 4 MiB).
    static std::uint64_t segment_size_bytes_for(long long segment_size_mb);

    // Consumes `temp_file`: moved into the vault whole, or cut into segments and removed.
    // `known`, when given, holds digests the caller took while writing the file: a whole blob
    // renamed into the vault is then not read again, and segments taken at this vault's
    // segment size are copied by the kernel without being read back for their digests.
    StoredBlob store_blob(const std::string& blob_id, const std::filesystem::path& temp_file,
                          bool segment, const std::optional<TempFileDigests>& known = std::nullopt);
    bool has_blob(const std::string& blob_id);
    // The blobs held and the bytes their recorded sizes add up to (one reading of the index).
    VaultIndex::Totals totals();
    // The blob as one file: its object for a single blob, else a temporary assembled copy.
    MaterializedBlob materialize_blob(const std::string& blob_id);
    // The blob's objects, verified, for a caller that streams them without a copy.
    VerifiedBlob verified_objects(const std::string& blob_id);
    std::string delete_blob(const std::string& blob_id);

    // Called, on the calling thread, each time an operation of this vault reads the previous
    // generation of the index because the current one could not be authenticated. An exception
    // the handler throws is swallowed: the operation goes on.
    void on_index_fallback(IndexFallbackHandler handler) { on_fallback_ = std::move(handler); }

    const std::filesystem::path& storage_root() const { return storage_root_; }
    std::uint64_t segment_size_bytes() const { return segment_size_bytes_; }
    const std::filesystem::path& vault_dir() const { return vault_dir_; }
    const std::filesystem::path& objects_dir() const { return objects_dir_; }
    const std::filesystem::path& index_path() const { return index_path_; }
    std::filesystem::path previous_index_path() const {
        return vault_dir_ / VAULT_PREVIOUS_INDEX_FILENAME;
    }

  private:
    static std::array<unsigned char, 32> _decode_key(const std::string& key_b64);
    void _ensure_layout(VaultFolders folders) const;
    // The path made absolute with links resolved; throws unless it is the storage root or
    // lies below it.
    std::filesystem::path _ensure_inside_storage(const std::filesystem::path& path) const;
    static VaultIndex _default_index();
    // Reads index.enc, or the previous generation when index.enc cannot be authenticated
    // (see the top of this file); notes whether the next save keeps index.enc as the previous
    // generation.
    VaultIndex _load_index() const;
    void _save_index(const VaultIndex& index) const;
    // The plaintext of a sealed index file, or nullopt (with the reason) when it is too short
    // or fails authentication under the vault key.
    std::optional<std::string> _open_sealed(std::string_view bytes, IndexFault& fault) const;
    // Makes index.enc.prev a second name of the current index.enc (a copy where the file
    // system has no hard links), replacing the older generation in one rename.
    void _keep_current_as_previous() const;
    // Writes `bytes` as the new index.enc through an exclusive "qvix-index-" temporary file;
    // when `keep_previous`, the current index.enc first becomes index.enc.prev.
    void _replace_index_file(std::string_view nonce, std::string_view sealed,
                             bool keep_previous) const;
    void _report_fallback(const IndexFallback& event) const;
    // A new object path (fan-out folders created); the file itself is not created.
    std::filesystem::path _random_object_path() const;
    // The blob's descriptor, or nullopt when the index holds no object under that id.
    static std::optional<support::Json> _descriptor_for(const VaultIndex& index,
                                                        const std::string& blob_id);
    void _remove_paths(const std::vector<std::string>& relative_paths) const;
    // Returns whether the file was renamed (and so is byte for byte the source).
    static bool _move_into_vault(const std::filesystem::path& source,
                                 const std::filesystem::path& target);
    // Checks existence and recorded digest of one object; returns its absolute path.
    std::filesystem::path _verify_descriptor_path(const support::Json& descriptor,
                                                  const std::string& relative_path) const;
    std::string _relative_to_storage(const std::filesystem::path& absolute) const;

    std::filesystem::path storage_root_;
    std::array<unsigned char, 32> key_{};
    std::uint64_t segment_size_bytes_ = 0;
    std::filesystem::path vault_dir_;
    std::filesystem::path objects_dir_;
    std::filesystem::path index_path_;
    // Whether the last load read an authenticated index.enc: only then does a save keep it as
    // the previous generation. After a fall-back the previous generation is the one to keep.
    mutable bool current_index_authenticated_ = false;
    IndexFallbackHandler on_fallback_;
};

}  // namespace vault

// LocalVault: the blobs the platform hands to the node, kept under the storage root in files
// with random names, with an index (blob id -> files and their SHA-256 digests) that no one
// without the vault key can read or alter unnoticed.
//
// Blob contents are written exactly as received; large blobs are cut into segments. Every read
// verifies the recorded digests, and the wording of those failures is part of the interface:
// task processing recognises integrity incidents by it. The vault knows nothing of the
// platform, the configuration or the journal.
//
// The index is the sealed index database index.db (sealed_index.hpp: one record per blob,
// each sealed with AES-256-GCM under the vault key and found by a keyed hash of the blob id),
// so an operation costs the same with a thousand blobs or a million. A vault written by an
// older version, with its whole index in index.enc, is carried over on its first use in one
// crash-safe step (index_carry_over.hpp); a damaged index.enc then falls back to index.enc.prev
// as it did before, reported to the handler given with on_index_fallback. The index is opened
// at the first operation that needs it and reads only the key check. A record that does not
// authenticate fails with "Empreinte coffre invalide: le blob local a été modifié."; another
// key fails every operation with AuthenticationError (an empty message) and writes nothing.
//
// What reaches the disk before what: a store logs the objects it is about to rename into
// objects/ in the index's intent log, committed, before the first rename; the blob's record and
// the removal of those entries are one transaction, which also logs the objects the record
// replaces as to unlink. A delete removes the record and logs its objects to unlink in one
// transaction. Logged unlinks are done after the commit and their entries dropped once the
// files are gone. What a kill or a failure left in the log is finished by the next store or
// delete (before it writes), right after a failed one, and by `finish_object_log`. No object
// file is ever deleted because no index names it: only the log's word removes one, and never
// one that a committed record names. Files nothing names are only counted (`orphan_objects`).
//
// Thread-safety: one instance per operation, used by one thread. The agent performs one task
// at a time; instances on other threads may read meanwhile and see the index as it was
// before or after each change.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_values.hpp"
#include "vault/legacy_index.hpp"
#include "vault/object_census.hpp"
#include "vault/sealed_index.hpp"
#include "vault/segment_writer.hpp"

namespace vault {

inline constexpr std::string_view VAULT_DIRNAME = ".qvix-vault";
inline constexpr std::string_view VAULT_OBJECTS_DIRNAME = "objects";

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

// The vault objects that hold a blob, in blob order, each found in place but not yet read, with
// the SHA-256 digest its record holds (empty where the record names none). For a caller that
// hashes each object as it streams it and stops before the last byte of one that differs, so
// that the blob is read once.
struct RecordedBlob {
    std::vector<std::filesystem::path> objects;
    std::vector<std::string> sha256;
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

// Which missing folders the constructor creates. A folder it creates gets mode 0700; a folder
// that was there keeps its mode. A vault folder it creates gets the vault's id at once
// (vault_identity.hpp). The vault and objects folders must be real folders, never links.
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

// Steps of a store or a delete at which a test may stop the process (or throw, as a failure
// there would).
enum class ObjectLogStep {
    objects_logged,    // a store's objects logged and committed, none renamed into objects/ yet
    object_placed,     // one more of them renamed into objects/, the record not yet committed
    store_committed,   // the record committed, the objects it replaced not yet unlinked
    delete_committed,  // a delete's record removed and its objects logged, none unlinked yet
    object_unlinked,   // one more logged object unlinked, its entry not yet dropped
};
using ObjectLogHook = void (*)(ObjectLogStep step, std::size_t count);

// For tests only: called at each step of every store and delete of the process (nullptr: none).
void set_object_log_hook(ObjectLogHook hook);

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
    // Starts receiving a blob straight into this vault's folder, cut at its segment size
    // (see SegmentWriter), after removing the staging files a killed process left there.
    // Nothing of the blob is visible to the vault's readers until `store_received`.
    SegmentWriter receive_blob();
    // Records a received blob, sealed by the caller once its digest was checked: its files are
    // renamed into the vault's objects (their folders flushed to stable storage) and the index
    // then names them, replacing any earlier blob of that id. On failure the vault is as
    // before: objects already renamed are removed, and the writer removes the rest.
    StoredBlob store_received(const std::string& blob_id, SegmentWriter& received);
    bool has_blob(const std::string& blob_id);
    // The blobs held and the bytes their recorded sizes add up to (the index's running totals:
    // one record); zero for a vault without an index yet.
    BlobTotals totals();
    // The objects the index's records name (the same running totals); zero without an index.
    std::uint64_t named_objects();
    // The blob as one file: its object for a single blob, else a temporary assembled copy.
    // A blob the background audit found modified or missing fails at once with the text it
    // found (so do the two below), until it is stored again or deleted.
    MaterializedBlob materialize_blob(const std::string& blob_id);
    // The blob's objects, verified, for a caller that streams them without a copy.
    VerifiedBlob verified_objects(const std::string& blob_id);
    // The blob's objects and their recorded digests, for a caller that verifies them as it
    // streams them (see RecordedBlob). Fails as verified_objects does, digests aside.
    RecordedBlob recorded_objects(const std::string& blob_id);
    // The same for a descriptor the background audit read from the index itself (an earlier
    // finding does not stand in the way: the audit looks again).
    RecordedBlob recorded_objects_of(const support::Json& descriptor) const;
    // The index, opened on first use, for the background audit's walk (vault_audit.hpp);
    // nullptr when the vault has none yet.
    SealedIndex* index_for_audit() { return _index(false); }
    std::string delete_blob(const std::string& blob_id);

    // Finishes what the intent log names: objects of a store that never committed are removed,
    // objects left to unlink are unlinked, and each entry goes once its file is gone; an object
    // that a committed record names is never removed, nor anything outside objects/. While a
    // record cannot be read (it might name any of them), or for an entry that does not
    // authenticate, nothing is removed. Only for the one thread that stores and deletes,
    // between its operations.
    void finish_object_log();
    // The object files below objects/ that no record and no log entry names (records that do
    // not authenticate name nothing here). Reads every record: a walk of the vault, not a task.
    OrphanObjects orphan_objects();

    // Called, on the calling thread, when carrying an older vault over reads the previous
    // generation of its index.enc because the current one could not be authenticated. An
    // exception the handler throws is swallowed: the operation goes on.
    void on_index_fallback(IndexFallbackHandler handler) { on_fallback_ = std::move(handler); }

    const std::filesystem::path& storage_root() const { return storage_root_; }
    std::uint64_t segment_size_bytes() const { return segment_size_bytes_; }
    const std::filesystem::path& vault_dir() const { return vault_dir_; }
    const std::filesystem::path& objects_dir() const { return objects_dir_; }
    // The sealed index database.
    const std::filesystem::path& index_path() const { return index_path_; }

  private:
    static std::array<unsigned char, 32> _decode_key(const std::string& key_b64);
    void _ensure_layout(VaultFolders folders) const;
    // The path made absolute with links resolved; throws unless it is the storage root or
    // lies below it.
    std::filesystem::path _ensure_inside_storage(const std::filesystem::path& path) const;
    // The index, opened (and an older vault carried over) on first use; nullptr when the
    // vault has none yet and `create` is false.
    SealedIndex* _index(bool create);
    // A new object path (fan-out folders created); the file itself is not created.
    std::filesystem::path _random_object_path() const;
    // The blob's descriptor, or nullopt when the index holds no object under that id.
    std::optional<support::Json> _descriptor_for(const std::string& blob_id);
    // Removes one object (a missing one is no error), flushes its folder and prunes the
    // fan-out folders it emptied; true when the file is gone. Throws the containment message
    // for a path that leaves the storage root.
    bool _remove_object(const std::string& relative_path) const;
    // Unlinks the logged objects and drops the entries of those gone. An entry whose path
    // leaves the storage root is dropped untouched (it can name no object of this vault) and
    // the first such refusal is returned; a file the system fails to remove keeps its entry.
    std::optional<std::string> _unlink_logged(SealedIndex& index,
                                              const std::vector<LoggedObject>& logged);
    // An object's path relative to the objects folder, with "/" (as the census names it).
    std::string _relative_to_objects(const std::filesystem::path& object) const;
    // Adds the objects a record names.
    void _add_named(NamedObjects& named, const support::Json& descriptor) const;
    // Calls the test hook, if one is set.
    static void _reach(ObjectLogStep step, std::size_t count);
    // finish_object_log for the failure path of a store or delete: its own errors give way to
    // the operation's.
    void _finish_object_log_quietly() noexcept;
    // What a store's bytes part reports for each object it places: the object's path and the
    // SHA-256 of its content.
    using RecordObject = std::function<void(const std::filesystem::path&, const std::string&)>;
    // The index part of a store: the `object_count` new object paths are logged, then
    // `place_objects` puts the blob's bytes into them, calling `record` for each once it is in
    // place and its digest is known; the index then names them under `blob_id`. A store that
    // fails finishes the log (its objects go); replaced objects go once the record is
    // committed.
    StoredBlob _store_objects(
        const std::string& blob_id, std::uint64_t size, bool segment, std::size_t object_count,
        const std::function<void(const std::vector<std::filesystem::path>& objects,
                                 const RecordObject& record)>& place_objects);
    // Returns whether the file was renamed (and so is byte for byte the source).
    static bool _move_into_vault(const std::filesystem::path& source,
                                 const std::filesystem::path& target);
    // Checks existence and recorded digest of one object; returns its absolute path.
    std::filesystem::path _verify_descriptor_path(const support::Json& descriptor,
                                                  const std::string& relative_path) const;
    // The object's absolute path, checked to lie in the vault and exist, and its recorded
    // digest (empty when the record names none).
    std::pair<std::filesystem::path, std::string> _recorded_object(
        const support::Json& descriptor, const std::string& relative_path) const;
    // The blob's descriptor and its object paths; the absent-blob, audit-finding and no-path
    // failures.
    std::pair<support::Json, std::vector<std::string>> _descriptor_and_paths(
        const std::string& blob_id);
    // The object paths a blob is read from; the no-path failure.
    static std::vector<std::string> _paths_to_read(const support::Json& descriptor);
    std::string _relative_to_storage(const std::filesystem::path& absolute) const;
    // A path of the index (always with "/") below the storage root, not yet checked.
    std::filesystem::path _absolute_object(const std::string& relative_path) const;

    std::filesystem::path storage_root_;
    std::array<unsigned char, 32> key_{};
    std::uint64_t segment_size_bytes_ = 0;
    std::filesystem::path vault_dir_;
    std::filesystem::path objects_dir_;
    std::filesystem::path index_path_;
    std::unique_ptr<SealedIndex> index_;
    IndexFallbackHandler on_fallback_;
};

}  // namespace vault

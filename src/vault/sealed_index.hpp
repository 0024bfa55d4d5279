// SealedIndex: the vault index as an SQLite database, index.db in the vault folder, holding
// one row per blob, so that an operation reads and writes one record whatever the number of
// blobs held.
//
// On disk (nothing in plaintext says which blobs the node holds, where their objects lie,
// their sizes or their digests):
//   vault_meta(name, value): "format" (the text "quarvix-sealed-index-1") and "key_check" (a
//       fixed text sealed under the vault key), written in the same transaction as the first
//       records, so a database that has them is complete; "totals" (the number of blobs held,
//       the sum of their recorded sizes and the objects they name, sealed under the vault key),
//       kept up to date in the transaction of every change, so that reading it costs one row.
//   blob_records(lookup, sealed): `lookup` is HMAC-SHA-256 of the blob id under a key derived
//       from the vault key (HMAC-SHA-256 of a fixed label), so ids stay hidden and a lookup
//       touches a handful of pages; `sealed` is a fresh 12-byte nonce followed by the
//       AES-256-GCM ciphertext and tag of {"blob_id":...,"descriptor":{...}} under the vault
//       key, with `lookup` as associated data: a record copied to another row, altered or cut
//       fails authentication.
//   pending_objects(entry, sealed), pending_unlinks(entry, sealed): the intent log. `entry` is
//       16 random bytes; `sealed` is a fresh nonce followed by the AES-256-GCM ciphertext and
//       tag of {"blob_id":...,"path":...} under the vault key, with the table's name and
//       `entry` as associated data. A store logs each object it is about to rename into
//       objects/ in pending_objects, committed before the rename, and drops those entries in
//       the transaction that commits the blob's record; that transaction, and a delete's
//       removal of a record, log the objects left to unlink in pending_unlinks, whose entries
//       go once the files are gone. So no kill or power cut leaves an object file that neither
//       a record nor the log names. An index written before the log existed gains its two
//       tables when it is opened; the other tables are as they were, so older versions still
//       read it (they ignore the log).
//   audit_position(name, value), audit_findings(lookup, message): the background audit's
//       position (the row key of the last record audited and the pass's start), so a restart
//       resumes it, and the blobs it found modified or missing, whose reads then fail at once
//       with that text until the blob is stored again or deleted. Added like the log's tables.
//
// What is detected:
//   - another key: the key check fails on opening; AuthenticationError (empty message, as the
//     cipher's own) and nothing is written;
//   - a record altered, truncated, moved to another row or naming another blob id: reading
//     it fails with "Empreinte coffre invalide: le blob local a été modifié." (the integrity
//     wording task processing reports), and only that blob is affected;
//   - damaged database pages: the operations that touch them fail with "Index coffre
//     corrompu."; records on other pages still read.
// What is not detected as such (no record can tell that a row is missing or old):
//   - a row deleted: the blob reads as absent ("Blob introuvable dans le coffre: {id}", itself
//     an integrity incident); its objects stay on disk, named by no record;
//   - a row put back to an older sealed record of the same blob (or the whole file to an older
//     copy): the older descriptor authenticates; when its objects were replaced or deleted
//     since, reading the blob fails with "Objet coffre introuvable: {path}" or the digest
//     wording, and a blob stored after the copy reads as absent. The same holds for the
//     single index.enc of older versions.
//
// Crash safety: every change is one SQLite transaction in write-ahead-log mode with
// synchronous=FULL, so after a crash the index is as before or after each change, never in
// between. Memory: the page cache of a connection is kept to 1 MiB (16 MiB for the length of
// a transaction that writes many records at once: a carry-over, put_all).
//
// Thread-safety: one object is one connection and belongs to one thread. Objects on other
// threads (or processes) may read while one writes: each reads the last committed state.
// Writers wait for one another (up to 30 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/json_values.hpp"

namespace vault {

inline constexpr std::string_view VAULT_INDEX_DB_FILENAME = "index.db";
// The wording of every integrity failure of a blob: task processing recognises it.
inline constexpr std::string_view VAULT_INTEGRITY_MESSAGE =
    "Empreinte coffre invalide: le blob local a été modifié.";
inline constexpr std::string_view VAULT_INDEX_CORRUPT_MESSAGE = "Index coffre corrompu.";

// The blobs the index holds and the sum of their descriptors' `size_bytes` (0 for a descriptor
// without one).
struct BlobTotals {
    std::uint64_t blobs = 0;
    std::uint64_t bytes = 0;
    bool operator==(const BlobTotals&) const = default;
};

// One entry of the intent log: an object a store is about to place in objects/ (`place`, in
// pending_objects) or one a committed change left to unlink (`unlink`, in pending_unlinks).
enum class ObjectIntent { place, unlink };
struct LoggedObject {
    ObjectIntent intent = ObjectIntent::place;
    std::string entry;    // the row's key
    std::string blob_id;  // the blob whose store or delete logged it
    std::string path;     // as records name objects: relative to the storage root, with "/"
};

// The intent log as it stands: the entries that authenticate, and how many do not (those are
// left as they are: nothing is removed on their word).
struct ObjectLog {
    std::vector<LoggedObject> entries;
    std::size_t unreadable = 0;
};

// One record as the audit walks them, in key order: its row's key (`row`, the keyed hash of the
// blob id), its sealed bytes as read, and, when it authenticates and names its own row, the
// blob id and descriptor (else `blob_id` is empty).
struct AuditRecord {
    std::string row;
    std::string sealed;
    std::string blob_id;
    support::Json descriptor;
};

class SealedIndex {
  public:
    // Adds one record while the index is being created.
    using Sink = std::function<void(const std::string& blob_id, const support::Json& descriptor)>;
    using Filler = std::function<void(const Sink& add)>;

    // The complete index in `db_path` under `key`, or nullopt when there is no such file or
    // it was never completed (nothing is written then). Throws AuthenticationError under
    // another key, "Index coffre corrompu." for a file that is not a sound index.
    static std::optional<SealedIndex> open(const std::filesystem::path& db_path,
                                           const support::crypto::Aes256Key& key);
    // Makes the index complete in one transaction with the records `fill` adds (none when it
    // is empty): the file is created owner-only when missing, a file never completed is
    // completed. When another connection completed it meanwhile, that index is opened as with
    // open() and `fill` is not called. An exception from `fill` rolls everything back.
    static SealedIndex create(const std::filesystem::path& db_path,
                              const support::crypto::Aes256Key& key, const Filler& fill);

    ~SealedIndex();
    SealedIndex(SealedIndex&&) noexcept;
    SealedIndex& operator=(SealedIndex&&) noexcept;
    SealedIndex(const SealedIndex&) = delete;
    SealedIndex& operator=(const SealedIndex&) = delete;

    // The blob's descriptor, or nullopt when no record is held for it. Throws the integrity
    // wording for a record that does not authenticate or does not name this blob.
    std::optional<support::Json> find(const std::string& blob_id);
    // Sets the blob's record, replacing any previous one, in one transaction.
    void put(const std::string& blob_id, const support::Json& descriptor);
    // The same, and in that transaction: drops the log entries `placed` (the objects this
    // record now names) and logs `replaced` (the objects of the record it replaces) to unlink.
    // Returns the entries logged to unlink.
    std::vector<LoggedObject> put(const std::string& blob_id, const support::Json& descriptor,
                                  const std::vector<LoggedObject>& placed,
                                  const std::vector<std::string>& replaced);
    // Sets many records in one transaction.
    void put_all(const std::vector<std::pair<std::string, support::Json>>& records);
    // Removes the blob's record; false when there was none.
    bool erase(const std::string& blob_id);
    // Removes the blob's record and logs `objects` to unlink, in one transaction; nullopt
    // (and nothing logged) when there was no record.
    std::optional<std::vector<LoggedObject>> erase(const std::string& blob_id,
                                                   const std::vector<std::string>& objects);

    // Logs the objects a store of `blob_id` is about to place, committed before it returns.
    std::vector<LoggedObject> log_objects_to_place(const std::string& blob_id,
                                                   const std::vector<std::string>& paths);
    // Drops finished entries, in one transaction.
    void drop_logged(const std::vector<LoggedObject>& done);
    // Every entry of the intent log.
    ObjectLog object_log();
    // Calls `visit` with every record that authenticates and names its blob, and returns how
    // many records were passed over because they do not. Reads the whole index: for finishing
    // the log after a failure and counting unnamed objects, not for every task.
    std::size_t for_each_record(const Sink& visit);
    // The running totals: one row. When that row is missing or does not authenticate (an index
    // written before it existed, or altered), they are counted again over every record and
    // written back, once.
    BlobTotals totals();
    // The objects the records name, from the same running totals (one row). Totals written
    // before the objects were counted in them are counted again over every record, once.
    std::uint64_t named_objects();

    // The background audit's part (a table of its own, `audit_position`, and the findings in
    // `audit_findings`). Up to `limit` records whose row key comes after `after`, in key order:
    // a walk that resumes anywhere and holds one batch at a time.
    std::vector<AuditRecord> records_after(std::string_view after, std::size_t limit);
    // A value the audit keeps (its position), or nullopt.
    std::optional<std::string> audit_value(std::string_view name);
    // Sets the audit's values, in one transaction.
    void set_audit_values(const std::vector<std::pair<std::string, std::string>>& values);
    // Marks the blob of `record` as found modified or missing, with the failure's text, while
    // the row still holds the sealed bytes the audit read. A new store of the blob or its
    // delete clears the mark in its own transaction.
    void record_audit_finding(const AuditRecord& record, const std::string& message);
    // The text the audit found the blob failing with, or nullopt.
    std::optional<std::string> audit_finding(const std::string& blob_id);
    // A number that changes whenever another connection (or process) commits a change to the
    // index: the census compares it before and after its walk.
    long long others_changes();

  private:
    struct Connection;
    explicit SealedIndex(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace vault

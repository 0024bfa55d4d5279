// The vault's part of the background audit: each blob's objects read again, at the audit's
// pace, against the digests recorded when it was stored; the audit's durable position in the
// index; and the census of the object files nothing names, paced like the reads.
//
// Memory: one batch of records and one buffer of AUDIT_READ_BYTES at a time (small, since the
// audit may wait long between two reads and its buffer stays resident meanwhile); the census
// walks objects/ with one open folder per level (three). Nothing here holds a list of all
// blobs or objects.
//
// Thread-safety: for the audit's own thread, with a LocalVault of its own (its own connection
// to the index: it sees the last committed state while the agent stores and deletes).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vault/local_vault.hpp"
#include "vault/object_census.hpp"
#include "vault/sealed_index.hpp"

namespace vault {

// The piece the audit reads at a time.
inline constexpr std::size_t AUDIT_READ_BYTES = 65536;

// Called with the bytes the audit is about to read; waits as long as the pace says and returns
// false when the audit must stop (nothing more is read then).
using AuditPacer = std::function<bool(std::uint64_t bytes)>;

// What reading one record again found.
struct BlobAudit {
    bool stopped = false;         // the pacer said stop before the record was read whole
    std::optional<std::string> finding;  // the failure's text, for a blob found modified or missing
    std::uint64_t bytes_read = 0;
    std::uint64_t objects = 0;
};

// Reads the record's objects whole, AUDIT_READ_BYTES at a time, each piece paid for before it
// is read, and compares each object's SHA-256 with the recorded one in constant time. Findings carry the
// vault's own wording: "Objet coffre introuvable: {path}" for a missing object, "Empreinte
// coffre invalide: le blob local a été modifié." for a modified one or a record that does not
// authenticate. Never throws on the blob's account.
BlobAudit audit_record(const LocalVault& vault, const AuditRecord& record, const AuditPacer& pace);

// Where the audit stands, kept in the index so that a restart resumes it.
struct AuditProgress {
    std::string last_row;         // the row key of the last record audited; empty: none yet
    double pass_started_at = 0.0;  // 0: no pass begun
    std::uint64_t blobs_done = 0;  // records audited in this pass
    std::optional<double> last_pass_ended_at;
};
AuditProgress load_audit_progress(SealedIndex& index);
void save_audit_progress(SealedIndex& index, const AuditProgress& progress);

// The object files below objects/ and their bytes, walked at the pace (OBJECT_OVERHEAD_BYTES
// per entry), never following a link; nullopt when the pacer said stop.
struct ObjectFiles {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
std::optional<ObjectFiles> paced_object_walk(const LocalVault& vault, const AuditPacer& pace);

// The files the intent log names that are on disk (a store in progress or unlinks left to do):
// named, not orphans. Bounded by the log, which is empty between operations.
ObjectFiles logged_object_files(const LocalVault& vault, SealedIndex& index);

// The orphans: the files walked less those the records and the log name.
OrphanObjects orphans_of(const ObjectFiles& walked, std::uint64_t named_objects,
                         std::uint64_t named_bytes, const ObjectFiles& logged);

// A census of the object files nothing names: a paced walk, kept only when no store or delete
// committed by another connection during it (a change seen on one side only would count a
// named file as an orphan, or hide one); a disturbed walk is taken again, up to `attempts`
// times. nullopt when the pacer said stop or every walk was disturbed.
std::optional<OrphanObjects> take_census(const LocalVault& vault, SealedIndex& index,
                                         const AuditPacer& pace, int attempts);

// What reading a batch of records cost in the index, paid for like the objects' bytes: their
// keys and sealed records.
std::uint64_t index_bytes_of(const std::vector<AuditRecord>& batch);

}  // namespace vault

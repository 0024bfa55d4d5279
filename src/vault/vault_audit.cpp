// The vault's part of the background audit. See vault_audit.hpp.
#include "vault/vault_audit.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <vector>

#include "support/crypto.hpp"
#include "support/decimal_text.hpp"
#include "support/files.hpp"
#include "vault/audit_pace.hpp"

namespace vault {
namespace fs = std::filesystem;

namespace {

// Reads stored objects again to check them against their recorded digests, keeps the audit's
// position in the index, and counts the object files nothing names. audit_record resolves a record
// to its objects and passes them one by one to audit_object, which adds to one shared BlobAudit
// and hands back a finding; a refusal by the pacer travels up as a stop, not as a finding. For the
// census, take_census sets paced_object_walk and logged_object_files between two readings of the
// index's counters, then lets orphans_of subtract. The keys below must keep their text, or saved
// progress is no longer found.
constexpr const char* LAST_ROW = "last_row";
constexpr const char* PASS_STARTED_AT = "pass_started_at";
constexpr const char* BLOBS_DONE = "blobs_done";
constexpr const char* LAST_PASS_ENDED_AT = "last_pass_ended_at";

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// independent of the locale; 64 characters are ample for it.
std::string number_text(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// An absent value and a malformed one both give nullopt, so the caller picks the default.
template <typename Number>
std::optional<Number> number_of(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // Doubles through decimal_of: the macOS builds' C++ library reads only integers with
    // from_chars.
    if constexpr (std::is_floating_point_v<Number>) {
        return support::decimal_of(*text);
    } else {
        Number value{};
        const auto result = std::from_chars(text->data(), text->data() + text->size(), value);
        // The whole text must be the number: "12x" stops at the x and is refused, as are an empty
        // text and a value too large for the type.
        if (result.ec != std::errc() || result.ptr != text->data() + text->size())
            return std::nullopt;
        return value;
    }
}

// Reads one object whole at the pace and compares its digest; the finding, if any.
std::optional<std::string> audit_object(const fs::path& object, const std::string& expected,
                                        const AuditPacer& pace, BlobAudit& audit) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(object, error);
    if (error)
        return "Objet coffre introuvable: " + object.string();
    support::crypto::Sha256Hasher hasher;
    // One buffer for every object the thread audits: a fresh one per object would cost more
    // than reading a small object.
    thread_local std::vector<char> buffer(AUDIT_READ_BYTES);
    std::uint64_t remaining = size;
    // The opening is paid for with the first piece: one wait for a small object.
    std::uint64_t owed = OBJECT_OVERHEAD_BYTES;
    try {
        support::files::InputFile input(object);
        while (remaining > 0) {
            // Paid for before it is read: a piece the pace has not allowed is never read.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
            // An object of 150000 bytes is paid for as the overhead plus 65536, then 65536, then
            // 18928.
            if (!pace(owed + want)) {
                audit.stopped = true;
                return std::nullopt;
            }
            owed = 0;
            const std::size_t got = input.read(buffer.data(), want);
            // Counts what was really read, which may be less than what was paid for.
            audit.bytes_read += got;
            if (got == 0)
                break;  // shorter than when it was opened: its digest tells
            hasher.update(buffer.data(), got);
            remaining -= got;
        }
        // The loop clears the debt in its first round, so it is still owed here only when the size
        // was 0 and the loop never ran.
        if (remaining == 0 && owed > 0 && !pace(owed)) {  // an empty object
            audit.stopped = true;
            return std::nullopt;
        }
        // A byte past the size seen at opening: the object grew, so it is not what was stored.
        char past_end = 0;
        // With no recorded digest there is nothing the object could differ from, so growth is not
        // reported.
        if (input.read(&past_end, 1) > 0 && !expected.empty())
            return std::string(VAULT_INTEGRITY_MESSAGE);
    } catch (const fs::filesystem_error& failure) {
        // The object can vanish between the size query and the opening; it then gets the same
        // wording as one already gone.
        if (failure.code() == std::errc::no_such_file_or_directory)
            return "Objet coffre introuvable: " + object.string();
        return std::string(failure.what());
    }
    // Counts objects read to their end, including one whose digest then differs, but not one that
    // was missing, had grown or was stopped part-way.
    ++audit.objects;
    // An empty recorded digest skips the comparison: such an object is only shown to be readable.
    if (!expected.empty() && !support::crypto::equal_constant_time(hasher.finish_hex(), expected))
        return std::string(VAULT_INTEGRITY_MESSAGE);
    return std::nullopt;
}

}  // namespace

BlobAudit audit_record(const LocalVault& vault, const AuditRecord& record, const AuditPacer& pace) {
    BlobAudit audit;
    if (record.blob_id.empty()) {
        // The record itself was altered: no object of it can be trusted.
        audit.finding = std::string(VAULT_INTEGRITY_MESSAGE);
        return audit;
    }
    RecordedBlob blob;
    try {
        blob = vault.recorded_objects_of(record.descriptor);
    } catch (const std::exception& failure) {
        audit.finding = failure.what();
        return audit;
    }
    // objects and sha256 run in parallel: entry i of one belongs to entry i of the other. The
    // first finding ends the record, so later objects are not read.
    for (std::size_t i = 0; i < blob.objects.size(); ++i) {
        std::optional<std::string> finding;
        try {
            finding = audit_object(blob.objects[i], blob.sha256[i], pace, audit);
        } catch (const std::exception& failure) {
            finding = failure.what();
        }
        // Tested before the finding: a stopped object returns no finding, and without this test
        // the loop would go on to the next object.
        if (audit.stopped)
            return audit;
        if (finding) {
            audit.finding = std::move(finding);
            return audit;
        }
    }
    return audit;
}

// Each value falls back on its own, so one unreadable number does not lose the rest of the
// position.
AuditProgress load_audit_progress(SealedIndex& index) {
    AuditProgress progress;
    progress.last_row = index.audit_value(LAST_ROW).value_or(std::string());
    progress.pass_started_at = number_of<double>(index.audit_value(PASS_STARTED_AT)).value_or(0.0);
    progress.blobs_done = number_of<std::uint64_t>(index.audit_value(BLOBS_DONE)).value_or(0);
    progress.last_pass_ended_at = number_of<double>(index.audit_value(LAST_PASS_ENDED_AT));
    return progress;
}

void save_audit_progress(SealedIndex& index, const AuditProgress& progress) {
    std::vector<std::pair<std::string, std::string>> values;
    values.reserve(4);
    values.emplace_back(LAST_ROW, progress.last_row);
    values.emplace_back(PASS_STARTED_AT, number_text(progress.pass_started_at));
    values.emplace_back(BLOBS_DONE, std::to_string(progress.blobs_done));
    // Left out rather than written as 0, which load_audit_progress would take for a real end time.
    if (progress.last_pass_ended_at)
        values.emplace_back(LAST_PASS_ENDED_AT, number_text(*progress.last_pass_ended_at));
    index.set_audit_values(values);
}

std::optional<ObjectFiles> paced_object_walk(const LocalVault& vault, const AuditPacer& pace) {
    ObjectFiles found;
    const fs::path& objects = vault.objects_dir();
    std::error_code error;
    // symlink_status does not follow links, so an objects folder that is absent or is itself a
    // link counts as empty.
    if (fs::symlink_status(objects, error).type() != fs::file_type::directory)
        return found;
    fs::recursive_directory_iterator walk(objects, fs::directory_options::skip_permission_denied,
                                          error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        // Folders are paid for too, although only regular files are counted.
        if (!pace(OBJECT_OVERHEAD_BYTES))
            return std::nullopt;
        std::error_code entry_error;
        // An entry has its own error code, so a file removed during the walk is skipped without
        // ending the loop, which tests the other one.
        if (walk->symlink_status(entry_error).type() != fs::file_type::regular || entry_error)
            continue;
        const std::uintmax_t size = walk->file_size(entry_error);
        if (entry_error)
            continue;
        ++found.files;
        found.bytes += size;
    }
    return found;
}

ObjectFiles logged_object_files(const LocalVault& vault, SealedIndex& index) {
    ObjectFiles logged;
    for (const LoggedObject& entry : index.object_log().entries) {
        const fs::path object = vault.storage_root() / fs::path(entry.path);
        std::error_code error;
        // A logged file that is not on disk was not walked either; counting it would hide a real
        // orphan.
        if (fs::symlink_status(object, error).type() != fs::file_type::regular)
            continue;
        const std::uintmax_t size = fs::file_size(object, error);
        if (error)
            continue;
        ++logged.files;
        logged.bytes += size;
    }
    return logged;
}

std::optional<OrphanObjects> take_census(const LocalVault& vault, SealedIndex& index,
                                         const AuditPacer& pace, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // These readings must come before the walk, and the log before the second readings, so
        // that a change during either step shows up as a difference.
        const long long changes_before = index.others_changes();
        const BlobTotals totals = index.totals();
        const std::uint64_t named = index.named_objects();
        const std::optional<ObjectFiles> walked = paced_object_walk(vault, pace);
        if (!walked)
            return std::nullopt;  // asked to stop
        const ObjectFiles logged = logged_object_files(vault, index);
        // A disturbed attempt is dropped whole and the next one pays for its walk again. With
        // attempts at 0 no walk is made and the result is nullopt.
        if (index.others_changes() != changes_before || !(index.totals() == totals) ||
            index.named_objects() != named)
            continue;
        return orphans_of(*walked, named, totals.bytes, logged);
    }
    return std::nullopt;
}

std::uint64_t index_bytes_of(const std::vector<AuditRecord>& batch) {
    std::uint64_t bytes = 0;
    for (const AuditRecord& record : batch)
        bytes += record.row.size() + record.sealed.size();
    return bytes;
}

OrphanObjects orphans_of(const ObjectFiles& walked, std::uint64_t named_objects,
                         std::uint64_t named_bytes, const ObjectFiles& logged) {
    const std::uint64_t named_files = named_objects + logged.files;
    const std::uint64_t named_size = named_bytes + logged.bytes;
    OrphanObjects orphans;
    // The min keeps the unsigned subtraction from wrapping: 10 files walked and 8 named give 2
    // orphans, while 5 walked and 8 named give 0. Files and bytes are bounded separately, so one
    // can be 0 while the other is not.
    orphans.objects = walked.files - std::min(walked.files, named_files);
    orphans.bytes = walked.bytes - std::min(walked.bytes, named_size);
    return orphans;
}

}  // namespace vault

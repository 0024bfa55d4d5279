// The vault's part of the background audit: the pace (period, cap), each blob's objects read
// again against their recorded digests (paid for before they are read), the durable position a
// restart resumes from, the findings that make a blob's next read fail at once, the running
// count of named objects, and the census arithmetic.
#include "vault/vault_audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/vault_records.hpp"
#include "support/crypto.hpp"
#include "vault/audit_pace.hpp"
#include "vault/local_vault.hpp"

namespace vault {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
constexpr std::uint64_t MIB = 1048576;

// ---- The pace ----

TEST(AuditPace, SpreadsThePassOverThePeriodNeverAboveTheCap) {
    struct Case {
        double period_days;
        double cap_mbps;
        std::uint64_t pass_bytes;
        double expected_rate;  // bytes a second
    };
    const std::vector<Case> cases = {
        // 30 days for 2.592 TB: 1 MB/s, under the 20 MB/s cap.
        {30.0, 20.0, 2'592'000'000'000ULL, 1'000'000.0},
        // The same vault in one day would need 30 MB/s: held to the cap.
        {1.0, 20.0, 2'592'000'000'000ULL, 20'000'000.0},
        // A fraction of a day: 0.5 day for 43.2 GB is 1 MB/s.
        {0.5, 20.0, 43'200'000'000ULL, 1'000'000.0},
        // A fractional cap.
        {0.001, 0.5, 10'000'000'000ULL, 500'000.0},
        // An empty vault still moves on, at one overhead's worth over the period.
        {1.0, 20.0, 0, static_cast<double>(OBJECT_OVERHEAD_BYTES) / 86400.0},
    };
    for (const Case& c : cases) {
        const AuditPace pace(c.period_days, c.cap_mbps);
        EXPECT_FALSE(pace.off());
        EXPECT_DOUBLE_EQ(pace.bytes_per_second(c.pass_bytes), c.expected_rate)
            << c.period_days << " " << c.cap_mbps;
        EXPECT_DOUBLE_EQ(pace.seconds_for(1'000'000, c.pass_bytes), 1'000'000 / c.expected_rate);
    }
}

TEST(AuditPace, APeriodOfZeroTurnsItOff) {
    for (const double period : {0.0, -1.0}) {
        const AuditPace pace(period, 20.0);
        EXPECT_TRUE(pace.off());
        EXPECT_EQ(pace.bytes_per_second(1'000'000), 0.0);
    }
}

TEST(AuditPace, APassReadsTheContentAndAnOverheadPerObjectAndCensusEntry) {
    EXPECT_EQ(AuditPace::pass_bytes(0, 0), 0u);
    EXPECT_EQ(AuditPace::pass_bytes(10 * MIB, 3), 10 * MIB + 6 * OBJECT_OVERHEAD_BYTES);
}

TEST(AuditPace, ABurstHoldsAMinuteOfThePaceASecondOfTheCapAndNoMoreThanThePass) {
    // 30 days for 2.592 TB: 1 MB/s, a burst of a minute of it (under a second of a 100 MB/s cap).
    EXPECT_DOUBLE_EQ(AuditPace(30.0, 100.0).burst_bytes(2'592'000'000'000ULL), 60'000'000.0);
    // Held to the 20 MB/s cap: one second of it.
    EXPECT_DOUBLE_EQ(AuditPace(1.0, 20.0).burst_bytes(2'592'000'000'000ULL), 20'000'000.0);
    // A short pass is one burst.
    EXPECT_DOUBLE_EQ(AuditPace(0.0001, 20.0).burst_bytes(30'000), 30'000.0);
}

TEST(AuditBucket, WaitsOnceABurstAndNeverReadsMoreThanTheRateAllowsPlusOneBurst) {
    constexpr double kRate = 1000.0;
    constexpr double kBurst = 60'000.0;
    {
        AuditBucket bucket;
        EXPECT_DOUBLE_EQ(bucket.wait_before(5000, kRate, kBurst), 60.0) << "a whole burst first";
        for (int piece = 0; piece < 11; ++piece)
            EXPECT_EQ(bucket.wait_before(5000, kRate, kBurst), 0.0) << piece;
        EXPECT_DOUBLE_EQ(bucket.wait_before(5000, kRate, kBurst), 60.0) << "the burst is spent";
        // A piece larger than a burst waits for itself.
        AuditBucket large;
        EXPECT_DOUBLE_EQ(large.wait_before(100'000, kRate, kBurst), 100.0);
        EXPECT_EQ(large.wait_before(1, 0.0, kBurst), 0.0) << "no pace, no wait";
    }
    // Pieces of every size: at every moment, what was read stays under rate x time + one
    // burst, and over the run it averages the rate.
    AuditBucket bucket;
    double now = 0.0;
    double read = 0.0;
    for (unsigned i = 0; i < 20'000; ++i) {
        const std::uint64_t piece = 1 + (i * 7919u) % 70'000u;
        now += bucket.wait_before(piece, kRate, kBurst);
        read += static_cast<double>(piece);
        ASSERT_LE(read, kRate * now + kBurst) << i;
    }
    EXPECT_GE(read, kRate * now * 0.99);
}

// ---- The vault ----

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
    return bytes;
}

// What a pacer was asked to pay, and when it says stop.
struct RecordingPacer {
    std::uint64_t paid = 0;
    std::size_t calls = 0;
    std::size_t stop_after = static_cast<std::size_t>(-1);
    AuditPacer pacer() {
        return [this](std::uint64_t bytes) {
            if (calls >= stop_after)
                return false;
            ++calls;
            paid += bytes;
            return true;
        };
    }
};

class VaultAuditTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qvix-audit-" + support::crypto::random_hex(6));
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    LocalVault open() { return LocalVault(root_, key_, 4); }
    void store(const std::string& id, const std::string& bytes, bool segment) {
        const fs::path incoming = root_.parent_path() / ("qvix-audit-in-" + support::crypto::random_hex(6));
        write_file(incoming, bytes);
        open().store_blob(id, incoming, segment);
        contents_[id] = bytes;
    }
    // Every record in key order, read through one vault.
    std::vector<AuditRecord> all_records(LocalVault& vault) {
        return vault.index_for_audit()->records_after("", 1000);
    }
    AuditRecord record_of(LocalVault& vault, const std::string& id) {
        for (AuditRecord& record : all_records(vault))
            if (record.blob_id == id)
                return record;
        throw std::runtime_error("no record " + id);
    }
    fs::path first_object(const std::string& id) { return open().recorded_objects(id).objects.front(); }

    fs::path root_;
    std::string key_;
    std::map<std::string, std::string> contents_;
};

TEST_F(VaultAuditTest, ASoundBlobIsReadWholeAndEveryByteIsPaidForBeforeItIsRead) {
    store("whole", pattern(3 * MIB + 5, 1), false);
    store("cut", pattern(9 * MIB, 2), true);  // three segments of at most 4 MiB
    LocalVault vault = open();
    for (const std::string id : {"whole", "cut"}) {
        RecordingPacer recording;
        const BlobAudit audit = audit_record(vault, record_of(vault, id), recording.pacer());
        EXPECT_FALSE(audit.finding) << id << ": " << audit.finding.value_or("");
        EXPECT_FALSE(audit.stopped);
        EXPECT_EQ(audit.bytes_read, contents_[id].size()) << id;
        EXPECT_EQ(audit.objects, id == "cut" ? 3u : 1u);
        // The content and an overhead per object.
        EXPECT_EQ(recording.paid, contents_[id].size() + audit.objects * OBJECT_OVERHEAD_BYTES)
            << id;
    }
    // A pacer that stops at once: nothing is read at all.
    RecordingPacer refusing;
    refusing.stop_after = 0;
    const BlobAudit stopped = audit_record(vault, record_of(vault, "cut"), refusing.pacer());
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.bytes_read, 0u);
    // Stopping after the first piece: only what was paid for was read.
    RecordingPacer partway;
    partway.stop_after = 2;  // the opening with the first piece, then the second piece
    const BlobAudit partial = audit_record(vault, record_of(vault, "whole"), partway.pacer());
    EXPECT_TRUE(partial.stopped);
    EXPECT_EQ(partial.bytes_read, 2 * AUDIT_READ_BYTES);
}

TEST_F(VaultAuditTest, AModifiedAMissingAndAnAlteredRecordAreFindingsInTheVaultsWording) {
    store("modifie", pattern(5 * MIB, 3), true);
    store("disparu", pattern(2000, 4), false);
    store("altere", pattern(3000, 5), false);
    store("sain", pattern(4000, 6), false);
    {
        // One byte changed in the second segment of "modifie".
        const fs::path second = open().recorded_objects("modifie").objects.at(1);
        std::fstream file(second, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(17);
        file.put('\x7f');
    }
    const fs::path gone = first_object("disparu");
    fs::remove(gone);
    {
        LocalVault vault = open();
        const AuditRecord altered = record_of(vault, "altere");
        std::string sealed = altered.sealed;
        sealed[20] = static_cast<char>(sealed[20] ^ 1);
        test_support::RawIndex(vault.index_path()).set_row(altered.row, sealed);
    }
    LocalVault vault = open();
    std::map<std::string, std::string> findings;
    std::size_t unreadable = 0;
    for (const AuditRecord& record : all_records(vault)) {
        RecordingPacer recording;
        const BlobAudit audit = audit_record(vault, record, recording.pacer());
        if (record.blob_id.empty()) {
            ++unreadable;
            EXPECT_EQ(audit.finding, std::string(VAULT_INTEGRITY_MESSAGE));
        } else if (audit.finding) {
            findings[record.blob_id] = *audit.finding;
        }
    }
    EXPECT_EQ(unreadable, 1u) << "the altered record";
    EXPECT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings["modifie"], VAULT_INTEGRITY_MESSAGE);
    EXPECT_EQ(findings["disparu"], "Objet coffre introuvable: " + gone.string());
}

TEST_F(VaultAuditTest, TheWalkGoesInKeyOrderAndResumesFromTheKeptPosition) {
    for (int i = 0; i < 7; ++i)
        store("blob-" + std::to_string(i), pattern(100 + i, i), false);
    LocalVault vault = open();
    SealedIndex& index = *vault.index_for_audit();
    std::vector<std::string> expected_rows;
    for (const AuditRecord& record : all_records(vault))
        expected_rows.push_back(record.row);
    ASSERT_EQ(expected_rows.size(), 7u);
    EXPECT_TRUE(std::is_sorted(expected_rows.begin(), expected_rows.end()));

    // No position yet.
    const AuditProgress fresh = load_audit_progress(index);
    EXPECT_EQ(fresh.last_row, "");
    EXPECT_EQ(fresh.pass_started_at, 0.0);
    EXPECT_FALSE(fresh.last_pass_ended_at);

    // Three records, then the "restart": a new vault and index connection read the position.
    std::vector<std::string> seen;
    AuditProgress progress{"", 1234.5, 0, std::nullopt};
    for (const AuditRecord& record : index.records_after(progress.last_row, 3)) {
        seen.push_back(record.row);
        progress.last_row = record.row;
        ++progress.blobs_done;
    }
    save_audit_progress(index, progress);

    LocalVault restarted = open();
    SealedIndex& again = *restarted.index_for_audit();
    AuditProgress resumed = load_audit_progress(again);
    EXPECT_EQ(resumed.last_row, expected_rows[2]);
    EXPECT_EQ(resumed.pass_started_at, 1234.5);
    EXPECT_EQ(resumed.blobs_done, 3u);
    for (;;) {
        const std::vector<AuditRecord> batch = again.records_after(resumed.last_row, 2);
        if (batch.empty())
            break;
        EXPECT_LE(batch.size(), 2u) << "one batch at a time";
        for (const AuditRecord& record : batch) {
            seen.push_back(record.row);
            resumed.last_row = record.row;
        }
    }
    EXPECT_EQ(seen, expected_rows) << "each record once, in key order";

    resumed.last_pass_ended_at = 2000.25;
    save_audit_progress(again, resumed);
    EXPECT_EQ(load_audit_progress(*open().index_for_audit()).last_pass_ended_at, 2000.25);
}

TEST_F(VaultAuditTest, AFindingFailsTheBlobsNextReadAtOnceUntilItIsStoredAgainOrDeleted) {
    store("marque", pattern(6 * MIB, 7), true);
    store("autre", pattern(500, 8), false);
    const std::string text = std::string(VAULT_INTEGRITY_MESSAGE);
    {
        LocalVault vault = open();
        vault.index_for_audit()->record_audit_finding(record_of(vault, "marque"), text);
    }
    // The objects are untouched: only the mark fails the reads, and before any object is read.
    const std::vector<std::function<void(LocalVault&)>> reads = {
        [](LocalVault& v) { v.materialize_blob("marque"); },
        [](LocalVault& v) { v.verified_objects("marque"); },
        [](LocalVault& v) { v.recorded_objects("marque"); },
    };
    for (const auto& read : reads) {
        LocalVault vault = open();
        try {
            read(vault);
            ADD_FAILURE() << "the marked blob was read";
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(std::string(failure.what()), text);
        }
    }
    EXPECT_NO_THROW(open().recorded_objects("autre")) << "only the marked blob";
    // The audit itself reads past the mark, to look again.
    {
        LocalVault vault = open();
        RecordingPacer recording;
        EXPECT_FALSE(audit_record(vault, record_of(vault, "marque"), recording.pacer()).finding);
    }

    // A new store of the blob clears the mark in its own transaction.
    store("marque", pattern(700, 9), false);
    EXPECT_NO_THROW(open().materialize_blob("marque"));
    // So does a delete: a blob stored again under that id later is not marked.
    {
        LocalVault vault = open();
        vault.index_for_audit()->record_audit_finding(record_of(vault, "marque"), text);
    }
    open().delete_blob("marque");
    store("marque", pattern(800, 10), false);
    EXPECT_NO_THROW(open().materialize_blob("marque"));

    // A record that changed since the audit read it is not marked.
    LocalVault vault = open();
    const AuditRecord read_then = record_of(vault, "autre");
    store("autre", pattern(900, 11), false);
    vault.index_for_audit()->record_audit_finding(read_then, text);
    EXPECT_NO_THROW(open().materialize_blob("autre"));
}

TEST_F(VaultAuditTest, TheIndexCountsTheObjectsItsRecordsNameInEveryChange) {
    EXPECT_EQ(open().named_objects(), 0u);
    store("un", pattern(1000, 1), false);
    store("trois", pattern(9 * MIB, 2), true);
    EXPECT_EQ(open().named_objects(), 4u);
    store("trois", pattern(2 * MIB, 3), true);  // replaced: one segment now
    EXPECT_EQ(open().named_objects(), 2u);
    open().delete_blob("un");
    EXPECT_EQ(open().named_objects(), 1u);
    // Totals written before the objects were counted in them are counted again, once.
    {
        LocalVault vault = open();
        test_support::RawIndex(vault.index_path()).execute("DELETE FROM vault_meta WHERE name='totals'");
    }
    EXPECT_EQ(open().named_objects(), 1u);
    EXPECT_EQ(open().totals(), (BlobTotals{1, 2 * MIB}));
}

TEST_F(VaultAuditTest, TheCensusWalkIsPacedAndTellsWhatNoRecordNorTheLogNames) {
    store("garde", pattern(5 * MIB, 1), true);  // two objects
    const fs::path objects = open().objects_dir();
    write_file(objects / "0d" / "0d" / "0d0d0000000000000000000000000000.bin", std::string(3000, 'o'));
    LocalVault vault = open();
    RecordingPacer recording;
    const std::optional<ObjectFiles> walked = paced_object_walk(vault, recording.pacer());
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->files, 3u);
    EXPECT_EQ(walked->bytes, 5 * MIB + 3000);
    EXPECT_GE(recording.calls, 3u) << "every entry is paid for";
    EXPECT_EQ(recording.paid, recording.calls * OBJECT_OVERHEAD_BYTES);
    RecordingPacer refusing;
    refusing.stop_after = 0;
    EXPECT_FALSE(paced_object_walk(vault, refusing.pacer()));

    SealedIndex& index = *vault.index_for_audit();
    const ObjectFiles none_logged = logged_object_files(vault, index);
    EXPECT_EQ(none_logged.files, 0u);
    const OrphanObjects orphans =
        orphans_of(*walked, index.named_objects(), index.totals().bytes, none_logged);
    EXPECT_EQ(orphans, (OrphanObjects{1, 3000}));
    EXPECT_EQ(orphans, open().orphan_objects()) << "the same as the exact census";

    // A file the log names (a store under way) is named, not an orphan.
    index.log_objects_to_place("en-cours",
                               {".qvix-vault/objects/0d/0d/0d0d0000000000000000000000000000.bin"});
    const ObjectFiles logged = logged_object_files(vault, index);
    EXPECT_EQ(logged.files, 1u);
    EXPECT_EQ(orphans_of(*walked, index.named_objects(), index.totals().bytes, logged),
              (OrphanObjects{0, 0}));
}

TEST_F(VaultAuditTest, ACensusWalkDisturbedByAnotherWriterIsTakenAgainOrLeftOut) {
    store("garde", pattern(3000, 2), false);
    write_file(open().objects_dir() / "0e" / "0e" / "0e0e0000000000000000000000000000.bin",
               std::string(1000, 'o'));
    constexpr int kEveryPayment = 1 << 20;
    struct Case {
        const char* what;
        int attempts;
        int disturbing_payments;  // the walks' first payments during which a blob is stored
        std::optional<OrphanObjects> expected;
    };
    const Case cases[] = {
        {"undisturbed", 1, 0, OrphanObjects{1, 1000}},
        {"disturbed during the first walk, taken again", 2, 1, OrphanObjects{1, 1000}},
        {"disturbed during every walk, left out", 2, kEveryPayment, std::nullopt},
        {"disturbed, no walk left", 1, 1, std::nullopt},
    };
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalVault vault = open();
        SealedIndex& index = *vault.index_for_audit();
        int payments = 0;
        const AuditPacer pacer = [&](std::uint64_t) {
            if (payments++ < c.disturbing_payments) {
                // Another connection: a store committed in the middle of the walk.
                store("pendant-" + std::to_string(stored++), pattern(2000, 3), false);
            }
            return true;
        };
        EXPECT_EQ(take_census(vault, index, pacer, c.attempts), c.expected);
    }
}

}  // namespace
}  // namespace vault

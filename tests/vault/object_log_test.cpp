// The vault's intent log: a process killed, or a store or delete failing, at any step between an
// object's rename into objects/ and the commit of its record, or between a delete's commit and
// its unlinks, leaves objects/ holding only what the index's records and its log name; the next
// use of the vault finishes the log, so that objects/ then holds exactly what the records name,
// and nothing committed is lost. Files that nothing names are counted apart and never removed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/vault_records.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "vault/local_vault.hpp"
#include "vault/object_census.hpp"

namespace {
namespace fs = std::filesystem;
using support::Json;
using test_support::read_bytes;
using test_support::write_bytes;
using vault::LocalVault;
using vault::ObjectLogStep;

constexpr std::size_t MIB = 1048576;
constexpr long long SEGMENT_MB = 4;
constexpr int KILLED_AT_STEP = 42;

std::string pattern(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) % 251);
    return content;
}

// The vault operations a case interrupts. Before each, the vault holds "garde" (one object),
// "ancien" (two segments) and "reserve" (one object).
enum class Operation {
    store_new,        // "neuf", 9 MiB cut into three segments, from a temporary file
    receive_new,      // "recu", 9 MiB received into three segments, as the node stores
    store_replacing,  // "ancien" again, 300 KiB in one object
    delete_held,      // "ancien" deleted
};

// How the vault is used after the kill: every path finishes the log.
enum class Then { finish_log, next_store, next_delete };

// What "ancien", "neuf" and "recu" may then be.
enum class Outcome { unchanged, stored };

struct Step {
    const char* name;
    Operation operation;
    ObjectLogStep step;
    std::size_t count;
    Outcome outcome;
};

// Every step of every operation at which the process may die or fail.
const std::vector<Step> STEPS = {
    {"new blob logged, nothing placed", Operation::store_new, ObjectLogStep::objects_logged, 3,
     Outcome::unchanged},
    {"new blob, one of three placed", Operation::store_new, ObjectLogStep::object_placed, 1,
     Outcome::unchanged},
    {"new blob, all placed, no record", Operation::store_new, ObjectLogStep::object_placed, 3,
     Outcome::unchanged},
    {"new blob committed", Operation::store_new, ObjectLogStep::store_committed, 0,
     Outcome::stored},
    {"received blob, two of three placed", Operation::receive_new, ObjectLogStep::object_placed, 2,
     Outcome::unchanged},
    {"received blob committed", Operation::receive_new, ObjectLogStep::store_committed, 0,
     Outcome::stored},
    {"replacement logged", Operation::store_replacing, ObjectLogStep::objects_logged, 1,
     Outcome::unchanged},
    {"replacement placed, no record", Operation::store_replacing, ObjectLogStep::object_placed, 1,
     Outcome::unchanged},
    {"replacement committed, replaced objects not unlinked", Operation::store_replacing,
     ObjectLogStep::store_committed, 2, Outcome::stored},
    {"replacement, one replaced object unlinked", Operation::store_replacing,
     ObjectLogStep::object_unlinked, 1, Outcome::stored},
    {"delete committed, nothing unlinked", Operation::delete_held, ObjectLogStep::delete_committed,
     2, Outcome::stored},
    {"delete, one object unlinked", Operation::delete_held, ObjectLogStep::object_unlinked, 1,
     Outcome::stored},
};

// Where the hook acts, and how: in a child process it ends the process there, in the test's
// own process it throws once, as a failure at that point would.
struct HookTarget {
    ObjectLogStep step = ObjectLogStep::objects_logged;
    std::size_t count = 0;
    bool kill = false;
    bool thrown = false;
};
HookTarget hook_target;

void act_at_step(ObjectLogStep step, std::size_t count) {
    if (step != hook_target.step || count != hook_target.count)
        return;
    if (hook_target.kill)
        ::_exit(KILLED_AT_STEP);  // no destructor, no clean-up: as SIGKILL would
    if (!hook_target.thrown) {
        hook_target.thrown = true;
        throw std::runtime_error("panne simulée");
    }
}

class ObjectLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("qvix-object-log-" + support::crypto::random_hex(8));
        fs::create_directories(base_ / "incoming");
        storage_ = base_ / "storage";
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
    }
    void TearDown() override {
        vault::set_object_log_hook(nullptr);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    LocalVault open() { return LocalVault(storage_, key_, SEGMENT_MB); }
    fs::path db() const { return storage_ / ".qvix-vault" / "index.db"; }
    fs::path objects_dir() const { return storage_ / ".qvix-vault" / "objects"; }

    fs::path incoming(const std::string& content) {
        const fs::path path = base_ / "incoming" / support::crypto::random_hex(6);
        write_bytes(path, content);
        return path;
    }

    void store(const std::string& blob_id, const std::string& content, bool segment) {
        open().store_blob(blob_id, incoming(content), segment);
        contents_[blob_id] = content;
    }

    void receive(const std::string& blob_id, const std::string& content, bool segment) {
        LocalVault vault = open();
        vault::SegmentWriter writer = vault.receive_blob();
        writer.write(content);
        (void)writer.digest();
        writer.seal(segment);
        vault.store_received(blob_id, writer);
    }

    // Object files on the disk, as the index names them (relative to the storage root).
    std::set<std::string> files_on_disk() const {
        std::set<std::string> found;
        const fs::path root = fs::canonical(storage_);
        for (const auto& entry : fs::recursive_directory_iterator(objects_dir()))
            if (entry.is_regular_file())
                found.insert(entry.path().lexically_relative(root).generic_string());
        return found;
    }

    support::crypto::Aes256Key raw_key() const { return test_support::raw_vault_key(key_); }

    std::set<std::string> named_by_records() const {
        std::set<std::string> named;
        const Json records = test_support::vault_records(db(), raw_key());
        for (const auto& [blob_id, descriptor] : records.items())
            for (const Json& path : descriptor["paths"])
                named.insert(path.get<std::string>());
        return named;
    }

    vault::ObjectLog object_log() const {
        return vault::SealedIndex::open(db(), raw_key())->object_log();
    }

    std::set<std::string> named_by_log() const {
        std::set<std::string> named;
        const vault::ObjectLog log = object_log();
        EXPECT_EQ(log.unreadable, 0u);
        for (const vault::LoggedObject& entry : log.entries)
            named.insert(entry.path);
        return named;
    }

    // Right after a kill: every object a record names is there, and every file there is named
    // by a record or by the log; none counts as an orphan.
    void expect_only_named_files() {
        const std::set<std::string> disk = files_on_disk();
        const std::set<std::string> records = named_by_records();
        const std::set<std::string> log = named_by_log();
        for (const std::string& named : records)
            EXPECT_TRUE(disk.count(named)) << "a committed object is gone: " << named;
        for (const std::string& file : disk)
            EXPECT_TRUE(records.count(file) || log.count(file)) << "named by nothing: " << file;
        EXPECT_EQ(open().orphan_objects(), (vault::OrphanObjects{0, 0}));
    }

    // Once the log is finished: objects/ holds exactly what the records name.
    void expect_exactly_the_records() {
        EXPECT_EQ(files_on_disk(), named_by_records());
        EXPECT_TRUE(object_log().entries.empty());
    }

    void expect_blob(const std::string& blob_id, const std::optional<std::string>& content) {
        LocalVault vault = open();
        if (!content) {
            EXPECT_FALSE(vault.has_blob(blob_id)) << blob_id;
            return;
        }
        ASSERT_TRUE(vault.has_blob(blob_id)) << blob_id << " lost";
        const vault::MaterializedBlob blob = vault.materialize_blob(blob_id);
        EXPECT_EQ(support::crypto::sha256_file_hex(blob.path),
                  support::crypto::sha256_hex(*content))
            << blob_id;
        if (blob.temporary)
            fs::remove(blob.path);
    }

    void hold_the_usual_blobs() {
        store("garde", pattern(1000, 1), false);
        store("ancien", pattern(5 * MIB, 2), true);
        store("reserve", pattern(2000, 3), false);
    }

    void run(Operation operation) {
        switch (operation) {
            case Operation::store_new:
                open().store_blob("neuf", incoming(new_content()), true);
                break;
            case Operation::receive_new:
                receive("recu", new_content(), true);
                break;
            case Operation::store_replacing:
                open().store_blob("ancien", incoming(replacement()), false);
                break;
            case Operation::delete_held:
                open().delete_blob("ancien");
                break;
        }
    }

    // What every blob must read as after `step` was interrupted (and `then` done).
    void expect_blobs_after(const Step& step, std::optional<Then> then) {
        const bool stored = step.outcome == Outcome::stored;
        expect_blob("garde", contents_["garde"]);
        expect_blob("reserve",
                    then == Then::next_delete ? std::nullopt : std::optional(contents_["reserve"]));
        std::optional<std::string> ancien = contents_["ancien"];
        if (step.operation == Operation::store_replacing && stored)
            ancien = replacement();
        if (step.operation == Operation::delete_held && stored)
            ancien = std::nullopt;
        expect_blob("ancien", ancien);
        const bool new_stored = stored && (step.operation == Operation::store_new ||
                                           step.operation == Operation::receive_new);
        const std::string new_id = step.operation == Operation::receive_new ? "recu" : "neuf";
        expect_blob(new_id, new_stored ? std::optional(new_content()) : std::nullopt);
        if (then == Then::next_store)
            expect_blob("apres", pattern(700, 9));
    }

    static std::string new_content() { return pattern(9 * MIB, 4); }
    static std::string replacement() { return pattern(300 * 1024, 5); }

    fs::path base_;
    fs::path storage_;
    std::string key_;
    std::map<std::string, std::string> contents_;
};

// A kill at each step: what is on the disk then is named by the index or its log, and each way
// of using the vault again finishes the log without losing a committed blob.
TEST_F(ObjectLogTest, AKillAtAnyStepLeavesOnlyWhatTheIndexOrTheLogNames) {
    const Then thens[] = {Then::finish_log, Then::next_store, Then::next_delete};
    for (std::size_t i = 0; i < STEPS.size(); ++i) {
        const Step& step = STEPS[i];
        const Then then = thens[i % 3];
        SCOPED_TRACE(step.name);
        std::error_code ignored;
        fs::remove_all(storage_, ignored);
        contents_.clear();
        hold_the_usual_blobs();

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            hook_target = HookTarget{step.step, step.count, true};
            vault::set_object_log_hook(act_at_step);
            int status = 0;
            try {
                run(step.operation);
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), KILLED_AT_STEP) << "the step was never reached";

        expect_only_named_files();
        expect_blobs_after(step, std::nullopt);

        switch (then) {
            case Then::finish_log:
                open().finish_object_log();  // as the agent does on its first pass
                break;
            case Then::next_store:
                store("apres", pattern(700, 9), false);
                break;
            case Then::next_delete:
                open().delete_blob("reserve");
                break;
        }
        expect_exactly_the_records();
        expect_blobs_after(step, then);
        if (HasFailure())
            return;
    }
}

// A failure at each step (the same points, thrown instead of killed): once the store or the
// delete has failed, the vault has already finished its log.
TEST_F(ObjectLogTest, AFailureAtAnyStepIsFinishedBeforeTheOperationReturns) {
    vault::set_object_log_hook(act_at_step);
    for (const Step& step : STEPS) {
        SCOPED_TRACE(step.name);
        std::error_code ignored;
        fs::remove_all(storage_, ignored);
        contents_.clear();
        hook_target = HookTarget{};
        hook_target.thrown = true;  // nothing thrown while the blobs are set up
        hold_the_usual_blobs();
        hook_target = HookTarget{step.step, step.count, false};
        EXPECT_THROW(run(step.operation), std::runtime_error);
        ASSERT_TRUE(hook_target.thrown) << "the step was never reached";
        expect_exactly_the_records();
        expect_blobs_after(step, std::nullopt);
        if (HasFailure())
            return;
    }
}

// The log's word never removes an object that a committed record names: not one logged by a
// store of another blob, not one logged to unlink while its own record names it again.
TEST_F(ObjectLogTest, TheLogNeverRemovesAnObjectACommittedRecordNames) {
    store("b", pattern(3000, 1), false);
    const std::string object = *named_by_records().begin();
    {
        std::optional<vault::SealedIndex> index = vault::SealedIndex::open(db(), raw_key());
        index->log_objects_to_place("autre", {object});
        const Json descriptor = test_support::vault_records(db(), raw_key())["b"];
        index->put("b", descriptor, {}, {object});
    }
    ASSERT_EQ(object_log().entries.size(), 2u);
    open().finish_object_log();
    expect_blob("b", contents_["b"]);
    expect_exactly_the_records();
}

// Entries that name no object of the vault (outside the storage root, or inside it but outside
// objects/) are dropped and their files left alone.
TEST_F(ObjectLogTest, TheLogTouchesNothingOutsideTheObjectsFolder) {
    store("b", pattern(3000, 1), false);
    write_bytes(base_ / "dehors.txt", "dehors");
    write_bytes(storage_ / "note.txt", "note");
    write_bytes(storage_ / ".qvix-vault" / "carnet.txt", "carnet");
    vault::SealedIndex::open(db(), raw_key())
        ->log_objects_to_place("x", {"../dehors.txt", "note.txt", ".qvix-vault/carnet.txt",
                                     ".qvix-vault/objects/../carnet.txt"});
    open().finish_object_log();
    EXPECT_EQ(read_bytes(base_ / "dehors.txt"), "dehors");
    EXPECT_EQ(read_bytes(storage_ / "note.txt"), "note");
    EXPECT_EQ(read_bytes(storage_ / ".qvix-vault" / "carnet.txt"), "carnet");
    EXPECT_TRUE(object_log().entries.empty());
    expect_blob("b", contents_["b"]);
}

// While a record cannot be read it might name any object: the log removes nothing until it
// reads again.
TEST_F(ObjectLogTest, AnUnreadableRecordHoldsTheLogBack) {
    store("b", pattern(3000, 1), false);
    store("c", pattern(4000, 2), false);
    const fs::path left = objects_dir() / "0a" / "0b" / "0a0b0000000000000000000000000000.bin";
    fs::create_directories(left.parent_path());
    write_bytes(left, "a store that never committed");
    const std::string relative = ".qvix-vault/objects/0a/0b/0a0b0000000000000000000000000000.bin";
    vault::SealedIndex::open(db(), raw_key())->log_objects_to_place("d", {relative});

    const std::string row = test_support::row_of(db(), raw_key(), "c");
    std::string sealed;
    for (const auto& [lookup, value] : test_support::RawIndex(db()).rows())
        if (lookup == row)
            sealed = value;
    std::string damaged = sealed;
    damaged[damaged.size() / 2] ^= 0x01;
    test_support::RawIndex(db()).set_row(row, damaged);

    open().finish_object_log();
    EXPECT_TRUE(fs::exists(left));
    EXPECT_EQ(object_log().entries.size(), 1u);

    test_support::RawIndex(db()).set_row(row, sealed);
    open().finish_object_log();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(object_log().entries.empty());
    expect_blob("b", contents_["b"]);
    expect_blob("c", contents_["c"]);
}

// Object files that nothing names (as older versions left them) are counted with their bytes,
// apart from what the records and the log name, and no store, delete or finishing removes them.
TEST_F(ObjectLogTest, FilesNothingNamesAreCountedApartAndNeverRemoved) {
    EXPECT_EQ(open().orphan_objects(), (vault::OrphanObjects{0, 0}));  // no index yet
    store("b", pattern(5 * MIB, 1), true);
    const fs::path orphan = objects_dir() / "12" / "34" / "1234abcd1234abcd1234abcd1234abcd.bin";
    const fs::path stray = objects_dir() / "ab" / "notes.txt";
    fs::create_directories(orphan.parent_path());
    fs::create_directories(stray.parent_path());
    write_bytes(orphan, std::string(3000, 'o'));
    write_bytes(stray, std::string(10, 's'));
    // A file that the log names (a store cut short) is not an orphan.
    const fs::path pending = objects_dir() / "56" / "78" / "5678abcd5678abcd5678abcd5678abcd.bin";
    fs::create_directories(pending.parent_path());
    write_bytes(pending, std::string(500, 'p'));
    vault::SealedIndex::open(db(), raw_key())
        ->log_objects_to_place("p",
                               {".qvix-vault/objects/56/78/5678abcd5678abcd5678abcd5678abcd.bin"});

    const vault::OrphanObjects expected{2, 3010};
    EXPECT_EQ(open().orphan_objects(), expected);
    store("c", pattern(100, 2), false);  // finishes the log: the pending file goes
    EXPECT_FALSE(fs::exists(pending));
    open().delete_blob("b");
    open().finish_object_log();
    EXPECT_EQ(read_bytes(orphan), std::string(3000, 'o'));
    EXPECT_EQ(read_bytes(stray), std::string(10, 's'));
    EXPECT_EQ(open().orphan_objects(), expected);
}

TEST(NamedObjects, TellsTheVaultsObjectNamesFromOtherPaths) {
    vault::NamedObjects named;
    named.add("ab/cd/abcd0123456789abcdef0123456789ab.bin");
    named.add("ab/cd/ABCD0123456789ABCDEF0123456789AB.bin");  // not the vault's form: kept whole
    named.add("zz/cd/abcd0123456789abcdef0123456789ff.bin");  // folders that do not match
    named.add("ab/notes.txt");
    named.seal();
    const std::map<std::string, bool> cases = {
        {"ab/cd/abcd0123456789abcdef0123456789ab.bin", true},
        {"ab/cd/abcd0123456789abcdef0123456789ac.bin", false},
        {"ab/cd/ABCD0123456789ABCDEF0123456789AB.bin", true},
        {"ab/cd/abcd0123456789abcdef0123456789AB.bin", false},
        {"zz/cd/abcd0123456789abcdef0123456789ff.bin", true},
        {"ab/cd/abcd0123456789abcdef0123456789ff.bin", false},
        {"ab/notes.txt", true},
        {"ab/notes.txt.bak", false},
        {"", false},
    };
    for (const auto& [path, held] : cases)
        EXPECT_EQ(named.contains(path), held) << path;
}

std::map<std::string, std::string> table_schemas(const fs::path& db_path) {
    std::map<std::string, std::string> schemas;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_schema WHERE type='table'", -1, &stmt,
                       nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
        schemas[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return schemas;
}

// An index written before the log and the audit gains their tables at its first opening (a
// reader's too), once; the tables older versions read stay exactly as they wrote them.
TEST_F(ObjectLogTest, AnOlderIndexGainsTheLogAndKeepsTheTablesOlderVersionsRead) {
    store("b", pattern(3000, 1), false);
    const std::map<std::string, std::string> older_tables = {
        {"blob_records",
         "CREATE TABLE blob_records(lookup BLOB PRIMARY KEY NOT NULL, sealed BLOB NOT NULL) "
         "WITHOUT ROWID"},
        {"vault_meta",
         "CREATE TABLE vault_meta(name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) "
         "WITHOUT ROWID"},
    };
    std::map<std::string, std::string> schemas = table_schemas(db());
    for (const auto& [name, sql] : older_tables)
        EXPECT_EQ(schemas[name], sql) << name;
    EXPECT_EQ(schemas.size(), 6u) << "the log's two tables and the audit's two";

    test_support::RawIndex(db()).execute(
        "DROP TABLE pending_objects; DROP TABLE pending_unlinks; DROP TABLE audit_position; "
        "DROP TABLE audit_findings;");
    ASSERT_EQ(table_schemas(db()).size(), 2u);
    EXPECT_TRUE(open().has_blob("b"));
    EXPECT_EQ(table_schemas(db()), schemas);
    EXPECT_TRUE(open().has_blob("b"));  // again: nothing more to add
    EXPECT_EQ(table_schemas(db()), schemas);

    store("c", pattern(5 * MIB, 2), true);
    open().delete_blob("b");
    expect_exactly_the_records();
    expect_blob("c", contents_["c"]);
}

}  // namespace

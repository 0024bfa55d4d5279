#include "vault/sealed_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "support/files.hpp"
#include "support/json_parse.hpp"

namespace vault {
namespace fs = std::filesystem;
using support::Json;
namespace crypto = support::crypto;

namespace {

constexpr std::string_view FORMAT = "quarvix-sealed-index-1";
constexpr std::string_view LOOKUP_KEY_LABEL = "quarvix vault index lookup key";
constexpr std::string_view KEY_CHECK_TEXT = "quarvix vault index key check";
constexpr std::string_view KEY_CHECK_ASSOCIATED_DATA = "key_check";
constexpr std::string_view TOTALS_ASSOCIATED_DATA = "totals";
constexpr std::size_t LOG_ENTRY_BYTES = 16;
constexpr std::string_view PENDING_OBJECTS_TABLE = "pending_objects";
constexpr std::string_view PENDING_UNLINKS_TABLE = "pending_unlinks";
// The intent log's tables and the audit's: added to an index of any age, never changing the
// others (older versions ignore them).
constexpr std::string_view CREATE_LOG_TABLES =
    "CREATE TABLE IF NOT EXISTS pending_objects(entry BLOB PRIMARY KEY NOT NULL, "
    "sealed BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS pending_unlinks(entry BLOB PRIMARY KEY NOT NULL, "
    "sealed BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS audit_position(name TEXT PRIMARY KEY NOT NULL, "
    "value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS audit_findings(lookup BLOB PRIMARY KEY NOT NULL, "
    "message BLOB NOT NULL) WITHOUT ROWID;";
constexpr int AUXILIARY_TABLE_COUNT = 4;
constexpr int BUSY_TIMEOUT_MS = 30000;
// Negative: KiB. A lookup in a million records touches four or five pages; the cache only
// has to hold the upper levels of the tree. On macOS SQLite's syncs are plain fsyncs, which stop
// at the drive's cache, unless fullfsync asks for F_FULLFSYNC (for the log's checkpoints too);
// elsewhere the two settings change nothing.
constexpr std::string_view CONNECTION_SETTINGS =
    "PRAGMA cache_size=-1024; PRAGMA synchronous=FULL; PRAGMA temp_store=FILE; "
    "PRAGMA fullfsync=ON; PRAGMA checkpoint_fullfsync=ON;";

// While many records go in at once (a carry-over), a larger cache keeps the transaction from
// spilling pages to the log again and again; it is given back at the end.
constexpr std::string_view BULK_CACHE = "PRAGMA cache_size=-16384;";
constexpr std::string_view USUAL_CACHE = "PRAGMA cache_size=-1024;";

[[noreturn]] void fail_corrupt() {
    throw std::runtime_error(std::string(VAULT_INDEX_CORRUPT_MESSAGE));
}

[[noreturn]] void fail_integrity() {
    throw std::runtime_error(std::string(VAULT_INTEGRITY_MESSAGE));
}

[[noreturn]] void fail_sqlite(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        fail_corrupt();
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw std::runtime_error("Index du coffre inaccessible : " + std::string(detail) + ".");
}

std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A prepared statement, finalised on destruction.
class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
        if (rc != SQLITE_OK)
            fail_sqlite(db, rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept {
        std::swap(db_, other.db_);
        std::swap(stmt_, other.stmt_);
        return *this;
    }

    void bind(int index, std::string_view bytes) {
        // SQLITE_TRANSIENT: SQLite copies the bytes, so they may go right after.
        const int rc =
            sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            fail_sqlite(db_, rc);
    }
    // True for a row, false when done. The statement is reset by reset().
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        sqlite3_reset(stmt_);
        fail_sqlite(db_, rc);
    }
    std::string column_bytes(int index) const {
        const void* data = sqlite3_column_blob(stmt_, index);
        const int size = sqlite3_column_bytes(stmt_, index);
        return data == nullptr
                   ? std::string()
                   : std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    long long column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
    void bind_int(int index, long long value) {
        const int rc = sqlite3_bind_int64(stmt_, index, value);
        if (rc != SQLITE_OK)
            fail_sqlite(db_, rc);
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement whatever way the scope is left.
struct ResetOnExit {
    Statement& statement;
    ~ResetOnExit() { statement.reset(); }
};

void exec(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail_sqlite(db, rc);
}

sqlite3* connect(const fs::path& db_path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(utf8_path(db_path).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        const std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB)
            fail_corrupt();
        throw std::runtime_error("Index du coffre inaccessible : " + detail + ".");
    }
    try {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        // The file is data, never code: no schema-defined functions, no writes to the schema
        // by hand.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        exec(db, CONNECTION_SETTINGS);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    return db;
}

bool has_meta_table(sqlite3* db) {
    Statement query(db,
                    "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='vault_meta'");
    ResetOnExit reset{query};
    return query.step() && query.column_int(0) > 0;
}

// Gives an index written before the intent log or the audit their tables. Looked for first, so that
// opening an index that has them writes nothing.
void ensure_log_tables(sqlite3* db) {
    {
        Statement query(db,
                        "SELECT count(*) FROM sqlite_schema WHERE type='table' AND "
                        "name IN ('pending_objects', 'pending_unlinks', 'audit_position', "
                        "'audit_findings')");
        ResetOnExit reset{query};
        if (query.step() && query.column_int(0) == AUXILIARY_TABLE_COUNT)
            return;
    }
    exec(db, "BEGIN IMMEDIATE");
    try {
        exec(db, CREATE_LOG_TABLES);
        exec(db, "COMMIT");
    } catch (...) {
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::string_view table_of(ObjectIntent intent) {
    return intent == ObjectIntent::place ? PENDING_OBJECTS_TABLE : PENDING_UNLINKS_TABLE;
}

// An entry is bound to its table and its row: moved to the other table or another row, it no
// longer authenticates.
std::string log_associated_data(ObjectIntent intent, std::string_view entry) {
    return std::string(table_of(intent)) + ":" + std::string(entry);
}

std::string seal(const crypto::Aes256Key& key, std::string_view plaintext,
                 std::string_view associated_data) {
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_SIZE);
    return nonce + crypto::aes256_gcm_seal(key, nonce, plaintext, associated_data);
}

// Throws AuthenticationError when the bytes are not sealed under `key` with that data.
std::string unseal(const crypto::Aes256Key& key, std::string_view sealed,
                   std::string_view associated_data) {
    if (sealed.size() < crypto::GCM_NONCE_SIZE + crypto::GCM_TAG_SIZE)
        throw crypto::AuthenticationError();
    return crypto::aes256_gcm_open(key, sealed.substr(0, crypto::GCM_NONCE_SIZE),
                                   sealed.substr(crypto::GCM_NONCE_SIZE), associated_data);
}

// The write-ahead log and its index, which SQLite makes beside the database: owner-only like it.
// (On POSIX systems SQLite gives them the database's mode already; elsewhere they would take
// the folder's defaults.)
void secure_log_files(const fs::path& db_path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path log = db_path;
        log += suffix;
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(log, error)))
            support::files::secure_file(log);
    }
}

}  // namespace

namespace {

// The running totals as stored: what the index holds and the objects its records name.
struct RunningTotals {
    BlobTotals held;
    std::uint64_t objects = 0;
};

}  // namespace

struct SealedIndex::Connection {
    sqlite3* db = nullptr;
    crypto::Aes256Key key{};
    std::string lookup_key;
    Statement find;
    Statement put;
    Statement erase;
    Statement find_totals;
    Statement put_totals;
    Statement records_after;
    Statement find_position;
    Statement put_position;
    Statement find_finding;
    Statement put_finding;
    Statement drop_finding;
    // Indexed by ObjectIntent.
    Statement log_insert[2];
    Statement log_delete[2];
    Statement log_all[2];

    Connection(sqlite3* opened, const crypto::Aes256Key& vault_key) : db(opened), key(vault_key) {
        const std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
        lookup_key = crypto::hmac_sha256(raw, LOOKUP_KEY_LABEL);
    }
    ~Connection() {
        find = Statement();
        put = Statement();
        erase = Statement();
        find_totals = Statement();
        put_totals = Statement();
        records_after = Statement();
        find_position = Statement();
        put_position = Statement();
        find_finding = Statement();
        put_finding = Statement();
        drop_finding = Statement();
        for (int i = 0; i < 2; ++i) {
            log_insert[i] = Statement();
            log_delete[i] = Statement();
            log_all[i] = Statement();
        }
        // The last connection to close folds the write-ahead log into the file.
        sqlite3_close_v2(db);
        crypto::wipe(key.data(), key.size());
        crypto::wipe(lookup_key);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void prepare() {
        find = Statement(db, "SELECT sealed FROM blob_records WHERE lookup=?1");
        put = Statement(db, "INSERT OR REPLACE INTO blob_records(lookup, sealed) VALUES(?1, ?2)");
        erase = Statement(db, "DELETE FROM blob_records WHERE lookup=?1");
        find_totals = Statement(db, "SELECT value FROM vault_meta WHERE name='totals'");
        put_totals =
            Statement(db, "INSERT OR REPLACE INTO vault_meta(name, value) VALUES('totals', ?1)");
        records_after = Statement(db,
                                  "SELECT lookup, sealed FROM blob_records WHERE lookup > ?1 "
                                  "ORDER BY lookup LIMIT ?2");
        find_position = Statement(db, "SELECT value FROM audit_position WHERE name=?1");
        put_position =
            Statement(db, "INSERT OR REPLACE INTO audit_position(name, value) VALUES(?1, ?2)");
        find_finding = Statement(db, "SELECT message FROM audit_findings WHERE lookup=?1");
        put_finding = Statement(
            db, "INSERT OR REPLACE INTO audit_findings(lookup, message) VALUES(?1, ?2)");
        drop_finding = Statement(db, "DELETE FROM audit_findings WHERE lookup=?1");
        for (const ObjectIntent intent : {ObjectIntent::place, ObjectIntent::unlink}) {
            const std::string table(table_of(intent));
            const int i = static_cast<int>(intent);
            log_insert[i] =
                Statement(db, "INSERT INTO " + table + "(entry, sealed) VALUES(?1, ?2)");
            log_delete[i] = Statement(db, "DELETE FROM " + table + " WHERE entry=?1");
            log_all[i] = Statement(db, "SELECT entry, sealed FROM " + table);
        }
    }

    // Writes one log entry (inside the caller's transaction).
    LoggedObject log_object(ObjectIntent intent, const std::string& blob_id,
                            const std::string& path) {
        LoggedObject logged{intent, crypto::random_bytes(LOG_ENTRY_BYTES), blob_id, path};
        const Json value = {{"blob_id", blob_id}, {"path", path}};
        Statement& insert = log_insert[static_cast<int>(intent)];
        ResetOnExit reset{insert};
        insert.bind(1, logged.entry);
        insert.bind(2, seal(key, value.dump(), log_associated_data(intent, logged.entry)));
        insert.step();
        return logged;
    }

    void drop_entry(const LoggedObject& logged) {
        Statement& remove = log_delete[static_cast<int>(logged.intent)];
        ResetOnExit reset{remove};
        remove.bind(1, logged.entry);
        remove.step();
    }

    // The entries of one table that authenticate; `unreadable` counts the others.
    void read_log(ObjectIntent intent, ObjectLog& log) {
        Statement& all = log_all[static_cast<int>(intent)];
        ResetOnExit reset{all};
        while (all.step()) {
            LoggedObject logged{intent, all.column_bytes(0), {}, {}};
            try {
                const Json value = support::parse_json(
                    unseal(key, all.column_bytes(1), log_associated_data(intent, logged.entry)));
                const Json* blob_id = support::member(value, "blob_id");
                const Json* path = support::member(value, "path");
                if (blob_id != nullptr && blob_id->is_string() && path != nullptr &&
                    path->is_string()) {
                    logged.blob_id = blob_id->get<std::string>();
                    logged.path = path->get<std::string>();
                    log.entries.push_back(std::move(logged));
                    continue;
                }
            } catch (const std::exception&) {
            }
            ++log.unreadable;
        }
    }

    std::string lookup(const std::string& blob_id) const {
        return crypto::hmac_sha256(lookup_key, blob_id);
    }

    // The sealed bytes of the row, or nullopt when there is none.
    std::optional<std::string> sealed_record(const std::string& row) {
        ResetOnExit reset{find};
        find.bind(1, row);
        if (!find.step())
            return std::nullopt;
        return find.column_bytes(0);
    }

    // The record {"blob_id", "descriptor"} sealed in a row; the integrity wording when it does
    // not authenticate under that row or is not such a record.
    Json open_record(const std::string& row, std::string_view sealed) const {
        std::string plaintext;
        try {
            plaintext = unseal(key, sealed, row);
        } catch (const crypto::AuthenticationError&) {
            fail_integrity();
        }
        Json record;
        try {
            record = support::parse_json(plaintext);
        } catch (const std::exception&) {
        }
        crypto::wipe(plaintext);
        const Json* id = support::member(record, "blob_id");
        const Json* descriptor = support::member(record, "descriptor");
        if (id == nullptr || !id->is_string() || descriptor == nullptr || !descriptor->is_object())
            fail_integrity();
        return record;
    }

    static std::uint64_t size_of(const Json& descriptor) {
        const Json* size = support::member(descriptor, "size_bytes");
        return size != nullptr && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0;
    }

    // The objects a descriptor names (every path it lists).
    static std::uint64_t objects_of(const Json& descriptor) {
        const Json* paths = support::member(descriptor, "paths");
        if (paths == nullptr || !paths->is_array())
            return 0;
        return static_cast<std::uint64_t>(std::count_if(
            paths->begin(), paths->end(), [](const Json& path) { return path.is_string(); }));
    }

    // What one record adds to the running totals.
    struct Footprint {
        std::uint64_t bytes = 0;
        std::uint64_t objects = 0;
    };
    static Footprint footprint_of(const Json& descriptor) {
        return {size_of(descriptor), objects_of(descriptor)};
    }

    // The recorded size and objects of a sealed row; nothing when the record cannot be read (it
    // still counts as a blob held).
    Footprint recorded_footprint(const std::string& row, std::string_view sealed) const {
        try {
            return footprint_of(open_record(row, sealed)["descriptor"]);
        } catch (const std::runtime_error&) {
            return {};
        }
    }

    void write_record(const std::string& row, const std::string& blob_id, const Json& descriptor) {
        Json record = Json::object();
        record["blob_id"] = blob_id;
        record["descriptor"] = descriptor;
        std::string plaintext = record.dump();
        const std::string sealed = seal(key, plaintext, row);
        crypto::wipe(plaintext);
        ResetOnExit reset{put};
        put.bind(1, row);
        put.bind(2, sealed);
        put.step();
    }

    // Sets the blob's record and moves `totals` from the record it replaces (if any) to it.
    // A store of the blob also clears what the audit found of its previous objects.
    void replace_record(const std::string& blob_id, const Json& descriptor,
                        RunningTotals& totals) {
        const std::string row = lookup(blob_id);
        if (const std::optional<std::string> previous = sealed_record(row))
            forget(totals, recorded_footprint(row, *previous));
        write_record(row, blob_id, descriptor);
        drop_audit_finding(row);
        const Footprint added = footprint_of(descriptor);
        ++totals.held.blobs;
        totals.held.bytes += added.bytes;
        totals.objects += added.objects;
    }

    void drop_audit_finding(const std::string& row) {
        ResetOnExit reset{drop_finding};
        drop_finding.bind(1, row);
        drop_finding.step();
    }

    static void forget(RunningTotals& totals, const Footprint& removed) {
        totals.held.blobs -= totals.held.blobs > 0 ? 1 : 0;
        totals.held.bytes -= std::min(totals.held.bytes, removed.bytes);
        totals.objects -= std::min(totals.objects, removed.objects);
    }

    // The running totals, or nullopt when their row is missing, does not authenticate or was
    // written before the objects were counted in it.
    std::optional<RunningTotals> stored_totals() {
        std::string sealed;
        {
            ResetOnExit reset{find_totals};
            if (!find_totals.step())
                return std::nullopt;
            sealed = find_totals.column_bytes(0);
        }
        try {
            const Json value = support::parse_json(unseal(key, sealed, TOTALS_ASSOCIATED_DATA));
            const Json* blobs = support::member(value, "blobs");
            const Json* bytes = support::member(value, "bytes");
            const Json* objects = support::member(value, "objects");
            if (blobs != nullptr && blobs->is_number_unsigned() && bytes != nullptr &&
                bytes->is_number_unsigned() && objects != nullptr && objects->is_number_unsigned())
                return RunningTotals{
                    BlobTotals{blobs->get<std::uint64_t>(), bytes->get<std::uint64_t>()},
                    objects->get<std::uint64_t>()};
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    // Every record read once: the repair of missing or altered totals, never the usual path.
    RunningTotals counted_totals() {
        RunningTotals totals;
        Statement all(db, "SELECT lookup, sealed FROM blob_records");
        while (all.step()) {
            const Footprint found = recorded_footprint(all.column_bytes(0), all.column_bytes(1));
            ++totals.held.blobs;
            totals.held.bytes += found.bytes;
            totals.objects += found.objects;
        }
        return totals;
    }

    RunningTotals current_totals() {
        if (std::optional<RunningTotals> stored = stored_totals())
            return *stored;
        return counted_totals();
    }

    void write_totals(const RunningTotals& totals) {
        const Json value = {{"blobs", totals.held.blobs},
                            {"bytes", totals.held.bytes},
                            {"objects", totals.objects}};
        ResetOnExit reset{put_totals};
        put_totals.bind(1, seal(key, value.dump(), TOTALS_ASSOCIATED_DATA));
        put_totals.step();
    }

    // Runs `change` in one write transaction, rolled back when it throws.
    template <typename Change>
    auto in_transaction(Change change, bool bulk = false) {
        if (bulk)
            exec(db, BULK_CACHE);
        exec(db, "BEGIN IMMEDIATE");
        try {
            auto result = change();
            exec(db, "COMMIT");
            usual_cache();
            return result;
        } catch (...) {
            roll_back();
            throw;
        }
    }

    // Rolls back an open transaction (after a failure inside it).
    void roll_back() noexcept {
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        usual_cache();
    }
    void usual_cache() noexcept {
        sqlite3_exec(db, std::string(USUAL_CACHE).c_str(), nullptr, nullptr, nullptr);
    }

    // The stored totals; counted again and written back, once, when they cannot be read.
    RunningTotals readable_totals() {
        if (std::optional<RunningTotals> stored = stored_totals())
            return *stored;
        return in_transaction([&] {
            const RunningTotals counted = counted_totals();
            write_totals(counted);
            return counted;
        });
    }
};

SealedIndex::SealedIndex(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
SealedIndex::~SealedIndex() = default;
SealedIndex::SealedIndex(SealedIndex&&) noexcept = default;
SealedIndex& SealedIndex::operator=(SealedIndex&&) noexcept = default;

std::optional<SealedIndex> SealedIndex::open(const fs::path& db_path,
                                             const crypto::Aes256Key& key) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(db_path, error)))
        return std::nullopt;
    auto connection = std::make_unique<Connection>(connect(db_path), key);
    sqlite3* db = connection->db;
    if (!has_meta_table(db))
        return std::nullopt;  // created, never completed: nothing in it counts
    std::string format;
    std::string check;
    {
        Statement query(db, "SELECT name, value FROM vault_meta");
        ResetOnExit reset{query};
        while (query.step()) {
            const std::string name = query.column_bytes(0);
            if (name == "format")
                format = query.column_bytes(1);
            else if (name == "key_check")
                check = query.column_bytes(1);
        }
    }
    if (format != FORMAT || check.empty())
        fail_corrupt();
    // Under another key this throws AuthenticationError, before anything is written.
    if (unseal(key, check, KEY_CHECK_ASSOCIATED_DATA) != KEY_CHECK_TEXT)
        fail_corrupt();
    ensure_log_tables(db);
    connection->prepare();
    secure_log_files(db_path);
    return SealedIndex(std::move(connection));
}

SealedIndex SealedIndex::create(const fs::path& db_path, const crypto::Aes256Key& key,
                                const Filler& fill) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(db_path, error))) {
        // An empty file is an empty database; made here so that it, and the log files SQLite
        // gives the same mode, are owner-only from the start.
        try {
            support::files::ExclusiveFile::create_at(db_path).close();
        } catch (const fs::filesystem_error& create_error) {
            if (create_error.code() != std::errc::file_exists)
                throw;
        }
    }
    support::files::secure_file(db_path);
    auto connection = std::make_unique<Connection>(connect(db_path), key);
    sqlite3* db = connection->db;
    // Kept in the file: every later connection uses the log too. Where the file system cannot
    // share the log's memory map, SQLite stays with its rollback journal, as safe and slower.
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, BULK_CACHE);
    exec(db, "BEGIN IMMEDIATE");
    try {
        if (has_meta_table(db)) {
            // Completed by another connection since this one looked.
            connection->roll_back();
            connection.reset();
            std::optional<SealedIndex> done = open(db_path, key);
            if (!done)
                fail_corrupt();
            return std::move(*done);
        }
        exec(db,
             "CREATE TABLE IF NOT EXISTS blob_records(lookup BLOB PRIMARY KEY NOT NULL, "
             "sealed BLOB NOT NULL) WITHOUT ROWID;"
             "CREATE TABLE vault_meta(name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) "
             "WITHOUT ROWID;");
        exec(db, CREATE_LOG_TABLES);
        {
            Statement insert(db, "INSERT INTO vault_meta(name, value) VALUES(?1, ?2)");
            insert.bind(1, "format");
            insert.bind(2, FORMAT);
            insert.step();
            insert.reset();
            insert.bind(1, "key_check");
            insert.bind(2, seal(key, KEY_CHECK_TEXT, KEY_CHECK_ASSOCIATED_DATA));
            insert.step();
            insert.reset();
        }
        connection->prepare();
        RunningTotals totals;
        if (fill) {
            Connection& target = *connection;
            fill([&target, &totals](const std::string& blob_id, const Json& descriptor) {
                target.replace_record(blob_id, descriptor, totals);
            });
        }
        connection->write_totals(totals);
        exec(db, "COMMIT");
        connection->usual_cache();
    } catch (...) {
        connection->roll_back();
        throw;
    }
    secure_log_files(db_path);
    return SealedIndex(std::move(connection));
}

std::optional<Json> SealedIndex::find(const std::string& blob_id) {
    Connection& c = *connection_;
    const std::string row = c.lookup(blob_id);
    const std::optional<std::string> sealed = c.sealed_record(row);
    if (!sealed)
        return std::nullopt;
    Json record = c.open_record(row, *sealed);
    if (record["blob_id"].get<std::string>() != blob_id)
        fail_integrity();
    return std::move(record["descriptor"]);
}

void SealedIndex::put(const std::string& blob_id, const Json& descriptor) {
    put(blob_id, descriptor, {}, {});
}

std::vector<LoggedObject> SealedIndex::put(const std::string& blob_id, const Json& descriptor,
                                           const std::vector<LoggedObject>& placed,
                                           const std::vector<std::string>& replaced) {
    Connection& c = *connection_;
    return c.in_transaction([&] {
        RunningTotals totals = c.current_totals();
        c.replace_record(blob_id, descriptor, totals);
        c.write_totals(totals);
        for (const LoggedObject& logged : placed)
            c.drop_entry(logged);
        std::vector<LoggedObject> unlinks;
        for (const std::string& path : replaced)
            unlinks.push_back(c.log_object(ObjectIntent::unlink, blob_id, path));
        return unlinks;
    });
}

void SealedIndex::put_all(const std::vector<std::pair<std::string, Json>>& records) {
    Connection& c = *connection_;
    c.in_transaction(
        [&] {
            RunningTotals totals = c.current_totals();
            for (const auto& [blob_id, descriptor] : records)
                c.replace_record(blob_id, descriptor, totals);
            c.write_totals(totals);
            return true;
        },
        true);
}

bool SealedIndex::erase(const std::string& blob_id) {
    return erase(blob_id, {}).has_value();
}

std::optional<std::vector<LoggedObject>> SealedIndex::erase(
    const std::string& blob_id, const std::vector<std::string>& objects) {
    Connection& c = *connection_;
    return c.in_transaction([&]() -> std::optional<std::vector<LoggedObject>> {
        const std::string row = c.lookup(blob_id);
        const std::optional<std::string> sealed = c.sealed_record(row);
        if (!sealed)
            return std::nullopt;
        RunningTotals totals = c.current_totals();
        Connection::forget(totals, c.recorded_footprint(row, *sealed));
        {
            ResetOnExit reset{c.erase};
            c.erase.bind(1, row);
            c.erase.step();
        }
        c.drop_audit_finding(row);
        c.write_totals(totals);
        std::vector<LoggedObject> unlinks;
        for (const std::string& path : objects)
            unlinks.push_back(c.log_object(ObjectIntent::unlink, blob_id, path));
        return unlinks;
    });
}

std::vector<LoggedObject> SealedIndex::log_objects_to_place(const std::string& blob_id,
                                                            const std::vector<std::string>& paths) {
    Connection& c = *connection_;
    return c.in_transaction([&] {
        std::vector<LoggedObject> logged;
        for (const std::string& path : paths)
            logged.push_back(c.log_object(ObjectIntent::place, blob_id, path));
        return logged;
    });
}

void SealedIndex::drop_logged(const std::vector<LoggedObject>& done) {
    if (done.empty())
        return;
    Connection& c = *connection_;
    c.in_transaction([&] {
        for (const LoggedObject& logged : done)
            c.drop_entry(logged);
        return true;
    });
}

ObjectLog SealedIndex::object_log() {
    Connection& c = *connection_;
    ObjectLog log;
    c.read_log(ObjectIntent::place, log);
    c.read_log(ObjectIntent::unlink, log);
    return log;
}

std::size_t SealedIndex::for_each_record(const Sink& visit) {
    Connection& c = *connection_;
    Statement all(c.db, "SELECT lookup, sealed FROM blob_records");
    std::size_t passed_over = 0;
    while (all.step()) {
        const std::string row = all.column_bytes(0);
        Json record;
        try {
            record = c.open_record(row, all.column_bytes(1));
        } catch (const std::runtime_error&) {
            ++passed_over;  // fails its own blob when asked for
            continue;
        }
        const std::string blob_id = record["blob_id"].get<std::string>();
        // A record that names another blob than its row's, as find() refuses it.
        if (c.lookup(blob_id) != row) {
            ++passed_over;
            continue;
        }
        visit(blob_id, record["descriptor"]);
    }
    return passed_over;
}

BlobTotals SealedIndex::totals() {
    return connection_->readable_totals().held;
}

std::uint64_t SealedIndex::named_objects() {
    return connection_->readable_totals().objects;
}

std::vector<AuditRecord> SealedIndex::records_after(std::string_view after, std::size_t limit) {
    Connection& c = *connection_;
    std::vector<AuditRecord> records;
    ResetOnExit reset{c.records_after};
    c.records_after.bind(1, after);
    c.records_after.bind_int(2, static_cast<long long>(limit));
    while (c.records_after.step()) {
        AuditRecord record;
        record.row = c.records_after.column_bytes(0);
        record.sealed = c.records_after.column_bytes(1);
        try {
            Json opened = c.open_record(record.row, record.sealed);
            std::string blob_id = opened["blob_id"].get<std::string>();
            // A record that names another blob than its row's reads as altered, as find() has it.
            if (c.lookup(blob_id) == record.row) {
                record.blob_id = std::move(blob_id);
                record.descriptor = std::move(opened["descriptor"]);
            }
        } catch (const std::runtime_error&) {
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<std::string> SealedIndex::audit_value(std::string_view name) {
    Connection& c = *connection_;
    ResetOnExit reset{c.find_position};
    c.find_position.bind(1, name);
    if (!c.find_position.step())
        return std::nullopt;
    return c.find_position.column_bytes(0);
}

void SealedIndex::set_audit_values(
    const std::vector<std::pair<std::string, std::string>>& values) {
    Connection& c = *connection_;
    c.in_transaction([&] {
        for (const auto& [name, value] : values) {
            ResetOnExit reset{c.put_position};
            c.put_position.bind(1, name);
            c.put_position.bind(2, value);
            c.put_position.step();
        }
        return true;
    });
}

void SealedIndex::record_audit_finding(const AuditRecord& record, const std::string& message) {
    Connection& c = *connection_;
    const std::string& row = record.row;
    c.in_transaction([&] {
        // Only while the record is the one audited: a delete or a new store of the blob
        // meanwhile leaves nothing to mark.
        const std::optional<std::string> now_sealed = c.sealed_record(row);
        if (!now_sealed || *now_sealed != record.sealed)
            return false;
        ResetOnExit reset{c.put_finding};
        c.put_finding.bind(1, row);
        c.put_finding.bind(2, message);
        c.put_finding.step();
        return true;
    });
}

long long SealedIndex::others_changes() {
    Connection& c = *connection_;
    Statement query(c.db, "PRAGMA data_version");
    ResetOnExit reset{query};
    return query.step() ? query.column_int(0) : 0;
}

std::optional<std::string> SealedIndex::audit_finding(const std::string& blob_id) {
    Connection& c = *connection_;
    ResetOnExit reset{c.find_finding};
    c.find_finding.bind(1, c.lookup(blob_id));
    if (!c.find_finding.step())
        return std::nullopt;
    return c.find_finding.column_bytes(0);
}

}  // namespace vault

// The vault's index seen from outside, for tests: the records of the sealed index database
// decrypted with the test's own key, raw rows to damage, and index.enc files in the form older
// versions wrote, to stand for a vault that is to be carried over.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/file_bytes.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "vault/sealed_index.hpp"

namespace test_support {

inline support::crypto::Aes256Key raw_vault_key(const std::string& key_b64) {
    const std::string raw = *support::crypto::base64_decode_strict(key_b64);
    support::crypto::Aes256Key key{};
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

// One connection to index.db for the length of a test step.
class RawIndex {
  public:
    explicit RawIndex(const std::filesystem::path& db_path) {
        // SQLite takes UTF-8 file names on every system.
        const std::u8string name = db_path.u8string();
        if (sqlite3_open_v2(std::string(name.begin(), name.end()).c_str(), &db_,
                            SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + db_path.string());
        sqlite3_busy_timeout(db_, 10000);
    }
    ~RawIndex() { sqlite3_close_v2(db_); }
    RawIndex(const RawIndex&) = delete;
    RawIndex& operator=(const RawIndex&) = delete;

    // (lookup, sealed) of every record.
    std::vector<std::pair<std::string, std::string>> rows() const {
        std::vector<std::pair<std::string, std::string>> found;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, "SELECT lookup, sealed FROM blob_records", -1, &stmt, nullptr);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
            found.emplace_back(column(stmt, 0), column(stmt, 1));
        sqlite3_finalize(stmt);
        return found;
    }
    void set_row(const std::string& lookup, const std::string& sealed) {
        run("INSERT OR REPLACE INTO blob_records(lookup, sealed) VALUES(?1, ?2)", lookup, sealed);
    }
    void delete_row(const std::string& lookup) {
        run("DELETE FROM blob_records WHERE lookup=?1", lookup, {});
    }
    // A statement of the test's own, e.g. to damage the running totals.
    void execute(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }

  private:
    static std::string column(sqlite3_stmt* stmt, int index) {
        const void* data = sqlite3_column_blob(stmt, index);
        return data == nullptr
                   ? std::string()
                   : std::string(static_cast<const char*>(data),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
    }
    void run(const char* sql, const std::string& first, const std::string& second) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        sqlite3_bind_blob(stmt, 1, first.data(), static_cast<int>(first.size()), SQLITE_TRANSIENT);
        if (sqlite3_bind_parameter_count(stmt) > 1)
            sqlite3_bind_blob(stmt, 2, second.data(), static_cast<int>(second.size()),
                              SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
};

// Every record decrypted with `key`: blob id -> descriptor. Throws when one does not
// authenticate under its row.
inline support::Json vault_records(const std::filesystem::path& db_path,
                                   const support::crypto::Aes256Key& key) {
    support::Json objects = support::Json::object();
    for (const auto& [lookup, sealed] : RawIndex(db_path).rows()) {
        const std::string_view view(sealed);
        const support::Json record = support::Json::parse(
            support::crypto::aes256_gcm_open(key, view.substr(0, 12), view.substr(12), lookup));
        objects[record["blob_id"].get<std::string>()] = record["descriptor"];
    }
    return objects;
}

// Sets the record of `blob_id` through the vault's own index code.
inline void put_vault_record(const std::filesystem::path& db_path,
                             const support::crypto::Aes256Key& key, const std::string& blob_id,
                             const support::Json& descriptor) {
    std::optional<vault::SealedIndex> index = vault::SealedIndex::open(db_path, key);
    if (!index)
        throw std::runtime_error("no complete index in " + db_path.string());
    index->put(blob_id, descriptor);
}

// The row of `blob_id` (found by decrypting every record).
inline std::string row_of(const std::filesystem::path& db_path,
                          const support::crypto::Aes256Key& key, const std::string& blob_id) {
    for (const auto& [lookup, sealed] : RawIndex(db_path).rows()) {
        const std::string_view view(sealed);
        const support::Json record = support::Json::parse(
            support::crypto::aes256_gcm_open(key, view.substr(0, 12), view.substr(12), lookup));
        if (record["blob_id"] == blob_id)
            return lookup;
    }
    throw std::runtime_error("no record for " + blob_id);
}

// An index file as older versions wrote it: nonce, then `json` sealed without associated data.
inline void write_legacy_index(const std::filesystem::path& path,
                               const support::crypto::Aes256Key& key, const std::string& json) {
    const std::string nonce = support::crypto::random_bytes(12);
    write_bytes(path, nonce + support::crypto::aes256_gcm_seal(key, nonce, json));
}

}  // namespace test_support

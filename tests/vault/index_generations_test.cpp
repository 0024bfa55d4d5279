// Vaults written by older versions, with the whole index in index.enc and its previous
// generation in index.enc.prev: the first operation carries every record over into the sealed
// index database in one step and only then retires index.enc. A damaged index.enc falls back
// to the previous generation on the way (the last operation is lost, nothing else); under
// another key nothing is carried and nothing touched; a process killed at any step of the
// carry-over leaves a vault that opens and holds every record.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/vault_records.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "vault/index_carry_over.hpp"
#include "vault/local_vault.hpp"

namespace {
namespace fs = std::filesystem;
using support::Json;
using vault::IndexFallback;
using vault::IndexFault;
using vault::LocalVault;

using test_support::read_bytes;
using test_support::write_bytes;

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no throw>";
}

class IndexCarryOver : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("qvix-generations-" + support::crypto::random_hex(8));
        fs::create_directories(base_ / "in");
        storage_ = base_ / "storage";
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
    }
    void TearDown() override {
        vault::set_carry_over_hook(nullptr);
        fs::remove_all(base_);
    }

    // A vault whose fall-back reports land in events_.
    LocalVault open(const std::string& key = {}) {
        LocalVault vault(storage_, key.empty() ? key_ : key, 4);
        vault.on_index_fallback([this](const IndexFallback& event) { events_.push_back(event); });
        return vault;
    }

    void store(const std::string& blob_id, bool segment = false) {
        const fs::path file = base_ / "in" / blob_id;
        write_bytes(file, content_of(blob_id, segment));
        open().store_blob(blob_id, file, segment);
    }

    // Segmented blobs span two 4 MiB segments.
    static std::string content_of(const std::string& blob_id, bool segment = false) {
        std::string content = "contenu de " + blob_id;
        if (segment)
            content.resize(5 * 1048576, static_cast<char>(blob_id.size()));
        return content;
    }

    fs::path vault_dir() const { return storage_ / ".qvix-vault"; }
    fs::path current() const { return vault_dir() / "index.enc"; }
    fs::path previous() const { return vault_dir() / "index.enc.prev"; }
    fs::path carried() const { return vault_dir() / "index.enc.carried-over"; }
    fs::path db() const { return vault_dir() / "index.db"; }
    support::crypto::Aes256Key raw_key() const { return test_support::raw_vault_key(key_); }

    // The records of the sealed index: blob id -> descriptor.
    Json records() const { return test_support::vault_records(db(), raw_key()); }

    // Turns the vault into one an older version left: index.enc naming `current_ids`,
    // index.enc.prev naming `previous_ids` (when any), both in that version's form, and no
    // index.db. The objects stay where they are.
    void make_older_vault(const std::vector<std::string>& current_ids,
                          const std::vector<std::string>& previous_ids = {}) {
        const Json all = records();
        auto index_of = [&all](const std::vector<std::string>& ids) {
            Json index = Json::object();
            index["version"] = "v1";
            index["objects"] = Json::object();
            for (const std::string& id : ids)
                index["objects"][id] = all.at(id);
            return index.dump();
        };
        fs::remove(db());
        test_support::write_legacy_index(current(), raw_key(), index_of(current_ids));
        if (!previous_ids.empty())
            test_support::write_legacy_index(previous(), raw_key(), index_of(previous_ids));
    }

    // Every file under the vault folder with its content, to show that nothing changed.
    std::map<std::string, std::string> vault_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(vault_dir()))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(vault_dir()).string()] =
                    read_bytes(entry.path());
        return files;
    }

    std::set<std::string> object_files() const {
        std::set<std::string> objects;
        for (const auto& [name, content] : vault_files())
            if (name.rfind("objects/", 0) == 0)
                objects.insert(name);
        return objects;
    }

    std::vector<std::string> vault_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(vault_dir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string read_back(const std::string& blob_id) {
        const vault::MaterializedBlob blob = open().materialize_blob(blob_id);
        std::string content = read_bytes(blob.path);
        if (blob.temporary)
            fs::remove(blob.path);
        return content;
    }

    fs::path base_;
    fs::path storage_;
    std::string key_;
    std::vector<IndexFallback> events_;
};

// The vault was made by this version, so it carries its id.
const std::vector<std::string> CARRIED_OVER = {"index.db", "index.enc.carried-over", "objects",
                                               "vault-id"};

TEST_F(IndexCarryOver, FirstUseCarriesEveryRecordOverAndRetiresTheOlderIndex) {
    store("a");
    store("b", true);
    store("c");
    const Json before = records();
    make_older_vault({"a", "b", "c"}, {"a", "b"});
    const std::string older_index = read_bytes(current());

    // Laying the vault out reads nothing; the first operation carries it over.
    LocalVault vault = open();
    EXPECT_TRUE(fs::exists(current()));
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_TRUE(vault.has_blob("c"));
    EXPECT_EQ(vault_entries(),
              (std::vector<std::string>{"index.db", "index.db-shm", "index.db-wal",
                                        "index.enc.carried-over", "objects", "vault-id"}));
    EXPECT_EQ(read_bytes(carried()), older_index);  // kept as it was, for a manual return
    EXPECT_EQ(fs::status(carried()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(records().size(), before.size());
    for (const auto& [id, descriptor] : before.items())
        EXPECT_EQ(records()[id], descriptor) << id;
    EXPECT_EQ(read_back("a"), content_of("a"));
    EXPECT_TRUE(read_back("b") == content_of("b", true));
    EXPECT_EQ(read_back("c"), content_of("c"));
    EXPECT_TRUE(events_.empty());
    std::uint64_t recorded_bytes = 0;
    for (const auto& [id, descriptor] : before.items())
        recorded_bytes += descriptor["size_bytes"].get<std::uint64_t>();
    EXPECT_EQ(vault.totals(), (vault::BlobTotals{3, recorded_bytes}));

    // From then on the database alone is the index.
    store("d");
    open().delete_blob("a");
    EXPECT_FALSE(open().has_blob("a"));
    EXPECT_EQ(read_back("d"), content_of("d"));
    EXPECT_EQ(read_bytes(carried()), older_index);
}

TEST_F(IndexCarryOver, WhatTheOlderIndexHoldsIsCarriedAsItWasRead) {
    store("a");
    store("b");
    const Json a = records()["a"];
    const Json b = records()["b"];
    fs::remove(db());
    struct Case {
        const char* what;
        std::string json;
        std::set<std::string> held;
    };
    const std::vector<Case> cases = {
        {"missing keys default", "{\"extra\":1}", {}},
        {"a repeated id counts with its last value",
         "{\"objects\":{\"a\":" + b.dump() + ",\"b\":" + b.dump() + ",\"a\":" + a.dump() + "}}",
         {"a", "b"}},
        {"an entry that is not an object is absent",
         "{\"objects\":{\"a\":" + a.dump() + ",\"b\":[1]}}",
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(db());
        fs::remove(carried());
        test_support::write_legacy_index(current(), raw_key(), c.json);
        std::set<std::string> held;
        for (const std::string id : {"a", "b"})
            if (open().has_blob(id))
                held.insert(id);
        EXPECT_EQ(held, c.held);
        if (c.held.count("a") != 0) {
            EXPECT_EQ(read_back("a"), content_of("a"));
        }
        EXPECT_FALSE(fs::exists(current()));
    }
    // An authenticated text that is not an object is refused, and nothing is written.
    fs::remove(db());
    fs::remove(carried());
    test_support::write_legacy_index(current(), raw_key(), "[1,2]");
    const std::map<std::string, std::string> before = vault_files();
    EXPECT_EQ(message_of([&] { open().has_blob("a"); }), "Index coffre invalide.");
    EXPECT_EQ(vault_files(), before);
}

TEST_F(IndexCarryOver, DamagedCurrentIndexFallsBackToThePreviousGeneration) {
    struct Damage {
        const char* what;
        std::function<void(const fs::path&)> apply;
        IndexFault fault;
    };
    auto rewrite = [](std::function<std::string(std::string)> change) {
        return [change](const fs::path& file) { write_bytes(file, change(read_bytes(file))); };
    };
    auto flip_at = [&](std::function<std::size_t(std::size_t)> where) {
        return rewrite([where](std::string bytes) {
            bytes[where(bytes.size())] = static_cast<char>(bytes[where(bytes.size())] ^ 0x20);
            return bytes;
        });
    };
    const std::vector<Damage> damages = {
        {"zero-length", rewrite([](std::string) { return std::string(); }), IndexFault::too_short},
        {"12 bytes", rewrite([](std::string b) { return b.substr(0, 12); }), IndexFault::too_short},
        {"truncated by one byte", rewrite([](std::string b) { return b.substr(0, b.size() - 1); }),
         IndexFault::not_authenticated},
        {"a nonce byte flipped", flip_at([](std::size_t) { return 3; }),
         IndexFault::not_authenticated},
        {"a ciphertext byte flipped", flip_at([](std::size_t size) { return size / 2; }),
         IndexFault::not_authenticated},
        {"a tag byte flipped", flip_at([](std::size_t size) { return size - 1; }),
         IndexFault::not_authenticated},
        {"random bytes of the same length",
         rewrite([](std::string b) { return support::crypto::random_bytes(b.size()); }),
         IndexFault::not_authenticated},
        {"removed", [](const fs::path& file) { fs::remove(file); }, IndexFault::missing},
    };
    const fs::path base_storage = storage_;
    int round = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        storage_ = base_storage / std::to_string(round++);
        events_.clear();
        store("a");
        store("b", true);
        store("c");  // the last operation, which the fall-back loses
        make_older_vault({"a", "b", "c"}, {"a", "b"});
        const std::string previous_bytes = read_bytes(previous());
        const std::set<std::string> objects = object_files();

        damage.apply(current());
        EXPECT_FALSE(open().has_blob("c"));
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].fault, damage.fault);
        EXPECT_EQ(events_[0].restore_error, "");
        // The previous generation was carried, and is what index.enc.carried-over keeps.
        EXPECT_EQ(read_bytes(carried()), previous_bytes);
        EXPECT_EQ(vault_entries(), CARRIED_OVER);
        EXPECT_EQ(read_back("a"), content_of("a"));
        EXPECT_TRUE(read_back("b") == content_of("b", true));
        EXPECT_EQ(message_of([&] { open().materialize_blob("c"); }),
                  "Blob introuvable dans le coffre: c");
        EXPECT_EQ(events_.size(), 1u);  // reported once: the database is the index now
        // The object of the lost store is kept, though no record names it.
        EXPECT_EQ(object_files(), objects);
    }
}

TEST_F(IndexCarryOver, AnotherKeyCarriesNothingAndTouchesNothing) {
    store("a");
    store("b");
    make_older_vault({"a", "b"}, {"a"});
    const std::string other_key = support::crypto::base64_encode(std::string(32, 'z'));
    const fs::path incoming = base_ / "in" / "nouveau";
    write_bytes(incoming, "nouveau");
    std::string flipped = read_bytes(current());
    flipped[15] = static_cast<char>(flipped[15] ^ 1);
    struct KeyCase {
        const char* what;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<KeyCase> cases = {
        {"both generations whole", [] {}, ""},
        // Neither generation authenticates under this key: the current one's own failure.
        {"current altered", [&] { write_bytes(current(), flipped); }, ""},
        {"current too short", [&] { write_bytes(current(), "court"); }, "Index coffre corrompu."},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const std::map<std::string, std::string> before = vault_files();
        {
            LocalVault other = open(other_key);
            const std::vector<std::function<void()>> operations = {
                [&] { other.has_blob("a"); },
                [&] { other.materialize_blob("a"); },
                [&] { other.delete_blob("a"); },
                [&] { other.store_blob("n", incoming, false); },
            };
            for (const auto& operation : operations)
                EXPECT_EQ(message_of(operation), c.message);
        }
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(vault_files(), before);
        EXPECT_TRUE(fs::exists(incoming));
    }
}

TEST_F(IndexCarryOver, BothGenerationsUnusableIsTheCurrentIndexsOwnFailure) {
    store("a");
    store("b");
    make_older_vault({"a", "b"});
    write_bytes(previous(), "abîmé aussi, et assez long pour être déchiffré");
    struct Case {
        std::string current;
        std::string message;
    };
    for (const Case& c : {Case{"", "Index coffre corrompu."}, Case{std::string(40, 'x'), ""}}) {
        write_bytes(current(), c.current);
        const std::map<std::string, std::string> before = vault_files();
        EXPECT_EQ(message_of([&] { open().has_blob("a"); }), c.message);
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(vault_files(), before);  // nothing carried, nothing written
    }
    // A missing current index with an unusable previous one is a vault without an index, as
    // before: it is carried over empty, and the unusable file is kept as carried over.
    fs::remove(current());
    EXPECT_FALSE(open().has_blob("a"));
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(read_bytes(carried()), "abîmé aussi, et assez long pour être déchiffré");
}

// The steps at which the child process is killed, and how many records it wrote before.
struct KillStep {
    vault::CarryOverStep step;
    std::size_t after_records;
};
KillStep g_kill_at{};

void kill_self_at(vault::CarryOverStep step, std::size_t records) {
    if (step == g_kill_at.step &&
        (step != vault::CarryOverStep::record_written || records == g_kill_at.after_records))
        ::raise(SIGKILL);
}

TEST_F(IndexCarryOver, AKillAtAnyStepOfTheCarryOverLosesNothing) {
    store("a");
    store("b", true);
    const Json a = records()["a"];
    const Json b = records()["b"];
    // Many records, so that the transaction spans several pages of the log.
    Json older = Json::object();
    older["version"] = "v1";
    older["objects"] = Json::object();
    older["objects"]["a"] = a;
    older["objects"]["b"] = b;
    for (int i = 0; i < 3000; ++i) {
        Json descriptor = a;
        descriptor["size_bytes"] = i;
        older["objects"]["filler-" + std::to_string(i)] = descriptor;
    }
    using Step = vault::CarryOverStep;
    const std::vector<KillStep> steps = {
        {Step::record_written, 1}, {Step::record_written, 1500}, {Step::before_commit, 0},
        {Step::committed, 0},      {Step::retired, 0},
    };
    for (const KillStep& kill : steps) {
        SCOPED_TRACE(std::to_string(static_cast<int>(kill.step)) + "/" +
                     std::to_string(kill.after_records));
        for (const fs::path& file : {db(), carried(), previous()})
            fs::remove(file);
        test_support::write_legacy_index(current(), raw_key(), older.dump());
        test_support::write_legacy_index(previous(), raw_key(), "{\"objects\":{}}");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_kill_at = kill;
            vault::set_carry_over_hook(kill_self_at);
            try {
                LocalVault(storage_, key_, 4).has_blob("a");
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // Either the older index is still there, or it is kept as carried over.
        EXPECT_TRUE(fs::exists(current()) || fs::exists(carried()));

        // The vault opens and holds every record; the next opening finishes the job.
        EXPECT_TRUE(open().has_blob("filler-2999"));
        const Json held = records();
        EXPECT_EQ(held.size(), older["objects"].size());
        std::size_t differing = 0;
        for (const auto& [id, descriptor] : older["objects"].items())
            differing += held.contains(id) && held[id] == descriptor ? 0 : 1;
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(read_back("a"), content_of("a"));
        EXPECT_TRUE(read_back("b") == content_of("b", true));
        EXPECT_EQ(vault_entries(), CARRIED_OVER);
        EXPECT_TRUE(events_.empty());
    }
}

TEST_F(IndexCarryOver, ACarryOverInterruptedWhileRetiringIsFinishedOnNextOpening) {
    store("a");
    make_older_vault({"a"}, {"a"});
    EXPECT_TRUE(open().has_blob("a"));
    // As if killed between renaming index.enc and removing index.enc.prev.
    test_support::write_legacy_index(previous(), raw_key(), "{\"objects\":{}}");
    const std::string kept = read_bytes(carried());
    EXPECT_TRUE(open().has_blob("a"));
    EXPECT_EQ(vault_entries(), CARRIED_OVER);
    EXPECT_EQ(read_bytes(carried()), kept);
    // An index.enc that appears beside a complete database is never read again: it is retired.
    test_support::write_legacy_index(current(), raw_key(), "{\"objects\":{}}");
    EXPECT_TRUE(open().has_blob("a"));
    EXPECT_EQ(vault_entries(), CARRIED_OVER);
}

}  // namespace

// The two generations of the vault index: every save keeps the index it replaces as
// index.enc.prev; a current index that is missing, too short or fails authentication gives way
// to the previous generation when that one authenticates under the same key (the last
// operation is lost, nothing else, and no object file goes); under another key nothing falls
// back and nothing is touched.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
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

// While alive, writing a file beyond `bytes` fails with EFBIG (the superuser included).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

class IndexGenerations : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("qvix-generations-" + support::crypto::random_hex(8));
        fs::create_directories(base_ / "in");
        storage_ = base_ / "storage";
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
    }
    void TearDown() override { fs::remove_all(base_); }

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

    // The blob ids an index file names, decrypted with the test's key.
    std::set<std::string> ids_in(const fs::path& index_file) const {
        const std::string raw = *support::crypto::base64_decode_strict(key_);
        support::crypto::Aes256Key key;
        std::copy(raw.begin(), raw.end(), key.begin());
        const std::string bytes = read_bytes(index_file);
        const Json index = Json::parse(support::crypto::aes256_gcm_open(
            key, std::string_view(bytes).substr(0, 12), std::string_view(bytes).substr(12)));
        std::set<std::string> ids;
        for (const auto& [id, descriptor] : index["objects"].items())
            ids.insert(id);
        return ids;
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

const std::vector<std::string> BOTH_GENERATIONS = {"index.enc", "index.enc.prev", "objects"};

TEST_F(IndexGenerations, EverySaveKeepsTheIndexItReplaces) {
    store("a");
    // A first index has nothing before it.
    EXPECT_EQ(vault_entries(), (std::vector<std::string>{"index.enc", "objects"}));
    store("b", true);
    EXPECT_EQ(ids_in(previous()), (std::set<std::string>{"a"}));
    EXPECT_EQ(ids_in(current()), (std::set<std::string>{"a", "b"}));
    open().delete_blob("a");
    EXPECT_EQ(ids_in(previous()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ids_in(current()), (std::set<std::string>{"b"}));
    // Two files, not two names of one: damaging one in place leaves the other whole.
    EXPECT_FALSE(fs::equivalent(current(), previous()));
    EXPECT_EQ(fs::status(previous()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(vault_entries(), BOTH_GENERATIONS);  // no "qvix-index-" file left
    EXPECT_TRUE(events_.empty());
}

TEST_F(IndexGenerations, DamagedCurrentIndexFallsBackToThePreviousGeneration) {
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
        {"truncated to 20 bytes", rewrite([](std::string b) { return b.substr(0, 20); }),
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
        {"text", rewrite([](std::string) { return std::string("{\"objects\":{}} pas un index"); }),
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
        const std::string previous_bytes = read_bytes(previous());
        const std::set<std::string> objects = object_files();
        ASSERT_EQ(objects.size(), 4u);

        damage.apply(current());
        EXPECT_FALSE(open().has_blob("c"));
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].fault, damage.fault);
        EXPECT_EQ(events_[0].restore_error, "");
        // The previous generation is put back as the current index and stays itself.
        EXPECT_EQ(read_bytes(current()), previous_bytes);
        EXPECT_EQ(read_bytes(previous()), previous_bytes);
        EXPECT_EQ(vault_entries(), BOTH_GENERATIONS);

        // Every blob it names reads back whole; the last one is missing, as a plain miss.
        EXPECT_EQ(read_back("a"), content_of("a"));
        EXPECT_TRUE(read_back("b") == content_of("b", true));
        EXPECT_EQ(message_of([&] { open().materialize_blob("c"); }),
                  "Blob introuvable dans le coffre: c");
        EXPECT_EQ(events_.size(), 1u);  // reported once: the current index is sound again
        // The object of the lost store is kept, though no index names it.
        EXPECT_EQ(object_files(), objects);

        // Work goes on from the previous generation, which the next save keeps.
        store("d");
        EXPECT_EQ(ids_in(current()), (std::set<std::string>{"a", "b", "d"}));
        EXPECT_EQ(ids_in(previous()), (std::set<std::string>{"a", "b"}));
        EXPECT_EQ(object_files().size(), 5u);
        EXPECT_EQ(events_.size(), 1u);
    }
}

TEST_F(IndexGenerations, AnotherKeyNeverFallsBackAndTouchesNothing) {
    store("a");
    store("b");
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
        LocalVault other = open(other_key);
        const std::vector<std::function<void()>> operations = {
            [&] { other.has_blob("a"); },
            [&] { other.materialize_blob("a"); },
            [&] { other.delete_blob("a"); },
            [&] { other.store_blob("n", incoming, false); },
        };
        for (const auto& operation : operations)
            EXPECT_EQ(message_of(operation), c.message);
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(vault_files(), before);
        EXPECT_TRUE(fs::exists(incoming));
    }
}

TEST_F(IndexGenerations, BothGenerationsUnusableIsTheCurrentIndexsOwnFailure) {
    store("a");
    store("b");
    write_bytes(previous(), "abîmé aussi, et assez long pour être déchiffré");
    struct Case {
        std::string current;
        std::string message;
    };
    for (const Case& c : {Case{"", "Index coffre corrompu."},
                          Case{std::string(40, 'x'), ""}}) {
        write_bytes(current(), c.current);
        const std::map<std::string, std::string> before = vault_files();
        EXPECT_EQ(message_of([&] { open().has_blob("a"); }), c.message);
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(vault_files(), before);
    }
    // A missing current index with an unusable previous one is a vault without an index, as
    // before there were two generations.
    fs::remove(current());
    EXPECT_FALSE(open().has_blob("a"));
    EXPECT_TRUE(events_.empty());
}

TEST_F(IndexGenerations, AuthenticCurrentIndexIsNeverSetAsideForThePreviousOne) {
    store("a");
    store("b");
    // A current index that authenticates but is not an object was written with the key: it is
    // not damage, and the previous generation does not replace it.
    const std::string raw = *support::crypto::base64_decode_strict(key_);
    support::crypto::Aes256Key key;
    std::copy(raw.begin(), raw.end(), key.begin());
    const std::string nonce = support::crypto::random_bytes(12);
    write_bytes(current(), nonce + support::crypto::aes256_gcm_seal(key, nonce, "[1,2]"));
    const std::map<std::string, std::string> before = vault_files();
    EXPECT_EQ(message_of([&] { open().has_blob("a"); }), "Index coffre invalide.");
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(vault_files(), before);

    // A damaged previous generation is replaced by the next save and harms nothing meanwhile.
    fs::remove(current());
    fs::remove(previous());
    store("a");
    store("b");
    write_bytes(previous(), "abîmé");
    EXPECT_TRUE(open().has_blob("b"));
    store("c");
    EXPECT_EQ(ids_in(previous()), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(events_.empty());
}

TEST_F(IndexGenerations, SaveAfterACrashBetweenTheTwoRenamesLeavesNoTemporaryFile) {
    store("a");
    store("b");
    // A save killed after index.enc.prev became a second name of index.enc and before the new
    // index replaced index.enc: rename(2) between two names of one file does nothing and
    // leaves its source, which the next save must still clean up.
    fs::remove(previous());
    fs::create_hard_link(current(), previous());
    store("c");
    EXPECT_EQ(vault_entries(), BOTH_GENERATIONS);
    EXPECT_EQ(ids_in(previous()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ids_in(current()), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(fs::equivalent(current(), previous()));
    EXPECT_TRUE(events_.empty());
}

TEST_F(IndexGenerations, PreviousGenerationServesEvenWhenItCannotBePutBack) {
    store("a");
    store("b");
    write_bytes(current(), "dommage");
    const std::map<std::string, std::string> before = vault_files();
    {
        // No file can grow: the previous generation cannot be written back as index.enc.
        FileSizeLimit limit(0);
        EXPECT_TRUE(open().has_blob("a"));
        EXPECT_FALSE(open().has_blob("b"));
    }
    ASSERT_EQ(events_.size(), 2u);  // each operation falls back again and says so
    EXPECT_EQ(events_[0].fault, IndexFault::too_short);
    EXPECT_NE(events_[0].restore_error, "");
    EXPECT_EQ(vault_files(), before);  // nothing changed, no temporary file left

    // A handler that throws does not stop the operation.
    LocalVault vault(storage_, key_, 4);
    vault.on_index_fallback([](const IndexFallback&) { throw std::runtime_error("journal"); });
    EXPECT_TRUE(vault.has_blob("a"));
    EXPECT_EQ(ids_in(current()), (std::set<std::string>{"a"}));
}

}  // namespace

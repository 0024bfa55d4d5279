// The local vault: storing, reading back and deleting blobs, the encrypted index, the on-disk
// layout and modes, and the integrity failures that task processing recognises by their text.
#include "vault/local_vault.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"

namespace {
namespace fs = std::filesystem;
using support::Json;
using vault::LocalVault;

constexpr std::uint64_t MIB = 1048576;
using test_support::is_owner_only;
// The variable that names the system temporary directory first.
#ifdef _WIN32
constexpr const char* TEMP_VARIABLE = "TMP";
#else
constexpr const char* TEMP_VARIABLE = "TMPDIR";
#endif

using test_support::read_bytes;
using test_support::write_bytes;

std::string pattern(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return content;
}

#ifndef _WIN32
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}
#endif

// Runs `action` and returns the message of the exception it throws ("<no throw>" otherwise).
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no throw>";
}

// A storage root and a private system temporary directory per test, so leftovers show.
class LocalVaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("qvix-vault-test-" + support::crypto::random_hex(8));
        fs::create_directories(base_ / "tmp");
        storage_ = base_ / "storage";
        if (const char* old = std::getenv(TEMP_VARIABLE))
            old_tmpdir_ = old;
        test_support::set_environment(TEMP_VARIABLE, (base_ / "tmp").string());
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
    }
    void TearDown() override {
        test_support::set_environment(TEMP_VARIABLE, old_tmpdir_.empty()
                                                         ? std::nullopt
                                                         : std::optional<std::string>(old_tmpdir_));
        fs::remove_all(base_);
    }

    LocalVault open(long long segment_mb = 4) { return LocalVault(storage_, key_, segment_mb); }

    // A blob waiting in the system temporary directory, as the download leaves it.
    fs::path incoming(const std::string& content) {
        const fs::path path = base_ / "tmp" / ("qvix-in-" + support::crypto::random_hex(4));
        write_bytes(path, content);
        return path;
    }

    // The test's vault key as raw bytes.
    support::crypto::Aes256Key raw_key() const {
        support::crypto::Aes256Key key;
        const std::string raw = *support::crypto::base64_decode_strict(key_);
        std::copy(raw.begin(), raw.end(), key.begin());
        return key;
    }

    // The decrypted index, read with the test's own key.
    Json index_json() {
        const std::string bytes = read_bytes(storage_ / ".qvix-vault" / "index.enc");
        return Json::parse(support::crypto::aes256_gcm_open(
            raw_key(), std::string_view(bytes).substr(0, 12), std::string_view(bytes).substr(12)));
    }

    // Replaces the index with `json`, encrypted with the test's key under a fresh nonce.
    void write_index(const std::string& json) {
        const std::string nonce = support::crypto::random_bytes(12);
        write_bytes(storage_ / ".qvix-vault" / "index.enc",
                    nonce + support::crypto::aes256_gcm_seal(raw_key(), nonce, json));
    }

    std::vector<fs::path> files_under(const fs::path& dir) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file())
                found.push_back(entry.path());
        }
        return found;
    }

    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path object_path(const std::string& blob_id, std::size_t which = 0) {
        return fs::canonical(storage_) /
               index_json()["objects"][blob_id]["paths"][which].get<std::string>();
    }

    fs::path base_;
    fs::path storage_;
    std::string old_tmpdir_;
    std::string key_;
};

TEST_F(LocalVaultTest, KeyMessagesNeverShowTheKey) {
    const std::string short_key = support::crypto::base64_encode(std::string(16, 'k'));
    const std::string good = key_;
    struct KeyCase {
        std::string key;
        std::string message;
    };
    const std::vector<KeyCase> cases = {
        {"", "Clé de coffre absente."},
        {good.substr(0, 20) + "\n" + good.substr(20), "Clé de coffre invalide."},
        {good.substr(0, good.size() - 1), "Clé de coffre invalide."},  // "=" padding dropped
        {good + " ", "Clé de coffre invalide."},
        {"not base64 at all!!", "Clé de coffre invalide."},
        {short_key, "La clé de coffre doit contenir 32 octets."},
    };
    ASSERT_EQ(good.size(), 44u);
    for (const KeyCase& c : cases) {
        EXPECT_EQ(message_of([&] { LocalVault(storage_, c.key, 4); }), c.message) << c.key;
    }
    // A bad key lays out nothing.
    EXPECT_FALSE(fs::exists(storage_));
    EXPECT_NO_THROW(open());
}

TEST_F(LocalVaultTest, LayoutIsOwnerOnlyAndSegmentSizeHasAFloor) {
    LocalVault vault = open(1);
    EXPECT_EQ(vault.segment_size_bytes(), 4 * MIB);
    EXPECT_EQ(open(32).segment_size_bytes(), 32 * MIB);
    EXPECT_EQ(vault.storage_root(), fs::canonical(storage_));
    for (const fs::path& dir :
         {storage_, storage_ / ".qvix-vault", storage_ / ".qvix-vault/objects"}) {
        EXPECT_TRUE(is_owner_only(dir)) << dir;
    }
    EXPECT_FALSE(vault.has_blob("never-seen"));
    EXPECT_FALSE(fs::exists(vault.index_path()));

    vault.store_blob("b1", incoming("payload"), false);
    const fs::path object = object_path("b1");
    EXPECT_TRUE(is_owner_only(vault.index_path()));
    EXPECT_TRUE(is_owner_only(object));
    EXPECT_TRUE(is_owner_only(object.parent_path()));
    // objects/AB/CD/NAME.bin with NAME 32 lower-case hex characters starting with ABCD.
    const std::string name = object.stem().string();
    EXPECT_EQ(object.extension(), ".bin");
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(object.parent_path().filename(), name.substr(2, 2));
    EXPECT_EQ(object.parent_path().parent_path().filename(), name.substr(0, 2));
    EXPECT_EQ(object.parent_path().parent_path().parent_path(), vault.objects_dir());
    EXPECT_EQ(names_in(vault.vault_dir()), (std::vector<std::string>{"index.enc", "objects"}));
}

TEST_F(LocalVaultTest, SingleBlobRoundTripAndIndexFormat) {
    LocalVault vault = open();
    const std::string content = pattern(3 * MIB + 17, 1);
    const fs::path temp = incoming(content);
    const vault::StoredBlob stored = vault.store_blob("blob-é", temp, false);
    EXPECT_EQ(stored.reference, "vault://blob-é");
    EXPECT_EQ(stored.size_bytes, content.size());
    EXPECT_EQ(stored.message, "Blob chiffré stocké dans le coffre local.");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(vault.has_blob("blob-é"));

    const Json index = index_json();
    const Json& descriptor = index["objects"]["blob-é"];
    const std::string relative = descriptor["paths"][0].get<std::string>();
    EXPECT_EQ(descriptor.dump(), "{\"mode\":\"single\",\"paths\":[\"" + relative +
                                     "\"],\"checksums\":{\"" + relative + "\":\"" +
                                     support::crypto::sha256_hex(content) +
                                     "\"},\"size_bytes\":" + std::to_string(content.size()) + "}");
    EXPECT_EQ(relative.rfind(".qvix-vault/objects/", 0), 0u) << relative;
    // Compact, UTF-8 written as is, keys in order.
    const std::string bytes = read_bytes(vault.index_path());
    EXPECT_EQ(bytes.size(), 12 + index.dump().size() + 16);
    EXPECT_EQ(index.dump().rfind("{\"version\":\"v1\",\"objects\":{\"blob-é\":", 0), 0u);

    const vault::MaterializedBlob blob = vault.materialize_blob("blob-é");
    EXPECT_FALSE(blob.temporary);
    EXPECT_EQ(blob.path, object_path("blob-é"));
    EXPECT_EQ(read_bytes(blob.path), content);

    EXPECT_EQ(vault.delete_blob("blob-é"), "Blob supprimé depuis le coffre local.");
    EXPECT_FALSE(vault.has_blob("blob-é"));
    EXPECT_FALSE(fs::exists(blob.path));
    // Emptied fan-out folders are pruned; the objects folder stays.
    EXPECT_TRUE(fs::is_empty(vault.objects_dir()));
}

TEST_F(LocalVaultTest, ZeroByteSingleBlobIsOneEmptyObject) {
    LocalVault vault = open();
    const vault::StoredBlob stored = vault.store_blob("empty", incoming(""), false);
    EXPECT_EQ(stored.size_bytes, 0u);
    const vault::MaterializedBlob blob = vault.materialize_blob("empty");
    EXPECT_FALSE(blob.temporary);
    EXPECT_EQ(fs::file_size(blob.path), 0u);
}

TEST_F(LocalVaultTest, SegmentCountsFollowTheSegmentSize) {
    struct SegmentCase {
        std::uint64_t size;
        std::size_t segments;
        std::uint64_t last_segment;
    };
    const std::vector<SegmentCase> cases = {
        {8 * MIB, 2, 4 * MIB},  // exact multiple: no empty last segment
        {9 * MIB, 3, 1 * MIB},  // remainder in a third one
        {8 * MIB + 1, 3, 1},    // a last segment of one byte
        {100, 1, 100},
    };
    // Digests the caller took while writing the file: at the vault's segment size the kernel
    // copies the segments and the vault reads nothing back; at another size they are unusable
    // and the vault hashes the segments itself. Every way must record the objects' digests.
    enum class Known { none, at_segment_size, at_other_size };
    auto digests_of = [](const std::string& content, std::uint64_t piece_size) {
        vault::TempFileDigests known;
        known.whole = support::crypto::sha256_hex(content);
        support::crypto::PieceSha256 pieces(piece_size);
        pieces.update(content);
        known.segment_size_bytes = piece_size;
        known.segments = pieces.finish_hex();
        return known;
    };
    LocalVault vault = open(4);
    unsigned seed = 0;
    for (const Known known : {Known::none, Known::at_segment_size, Known::at_other_size})
        for (const SegmentCase& c : cases) {
            const std::string id =
                "seg-" + std::to_string(c.size) + "-" + std::to_string(static_cast<int>(known));
            const std::string content = pattern(c.size, ++seed);
            const fs::path temp = incoming(content);
            std::optional<vault::TempFileDigests> digests;
            if (known != Known::none)
                digests = digests_of(content, known == Known::at_segment_size ? 4 * MIB : 3 * MIB);
            const vault::StoredBlob stored = vault.store_blob(id, temp, true, digests);
            EXPECT_EQ(stored.message, "Blob chiffré segmenté en " + std::to_string(c.segments) +
                                          " bloc(s) dans le coffre local.");
            EXPECT_EQ(stored.size_bytes, c.size);
            EXPECT_FALSE(fs::exists(temp));
            const Json descriptor = index_json()["objects"][id];
            EXPECT_EQ(descriptor["mode"], "segmented");
            ASSERT_EQ(descriptor["paths"].size(), c.segments) << c.size;
            EXPECT_EQ(fs::file_size(object_path(id, c.segments - 1)), c.last_segment);
            for (std::size_t i = 0; i < c.segments; ++i) {
                const std::string relative = descriptor["paths"][i].get<std::string>();
                EXPECT_EQ(descriptor["checksums"][relative],
                          support::crypto::sha256_file_hex(object_path(id, i)));
            }

            const vault::MaterializedBlob blob = vault.materialize_blob(id);
            EXPECT_TRUE(blob.temporary);
            EXPECT_EQ(blob.path.parent_path(), base_ / "tmp");
            EXPECT_EQ(blob.path.filename().string().rfind("qvix-vault-", 0), 0u);
            EXPECT_EQ(blob.path.extension(), ".blob");
            EXPECT_TRUE(is_owner_only(blob.path));
            EXPECT_TRUE(read_bytes(blob.path) == content) << c.size;
            fs::remove(blob.path);

            // Read in place: the same objects, in blob order, and no temporary copy.
            const vault::VerifiedBlob in_place = vault.verified_objects(id);
            EXPECT_TRUE(in_place.segmented);
            std::string joined;
            for (const fs::path& object : in_place.objects)
                joined += read_bytes(object);
            EXPECT_TRUE(joined == content) << c.size;
            EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
        }
}

TEST_F(LocalVaultTest, VerifiedObjectsChecksEverySegmentBeforeGivingAny) {
    LocalVault vault = open(4);
    vault.store_blob("single", incoming("tout seul"), false);
    const vault::VerifiedBlob single = vault.verified_objects("single");
    EXPECT_FALSE(single.segmented);
    ASSERT_EQ(single.objects.size(), 1u);
    EXPECT_EQ(read_bytes(single.objects[0]), "tout seul");

    vault.store_blob("cut", incoming(pattern(9 * MIB, 7)), true);
    write_bytes(object_path("cut", 2), "altered");  // the last segment only
    EXPECT_EQ(message_of([&] { vault.verified_objects("cut"); }),
              "Empreinte coffre invalide: le blob local a été modifié.");
    fs::remove(object_path("cut", 1));
    EXPECT_EQ(message_of([&] { vault.verified_objects("cut"); }),
              "Objet coffre introuvable: " + object_path("cut", 1).string());
    EXPECT_EQ(message_of([&] { vault.verified_objects("absent"); }),
              "Blob introuvable dans le coffre: absent");
    EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
}

TEST_F(LocalVaultTest, StoringAgainReplacesObjectsAfterTheIndexIsSaved) {
    LocalVault vault = open();
    vault.store_blob("b", incoming(pattern(9 * MIB, 3)), true);
    const std::vector<fs::path> old_objects = {object_path("b", 0), object_path("b", 1),
                                               object_path("b", 2)};
    vault.store_blob("other", incoming("other"), false);
    vault.store_blob("b", incoming("second version"), false);

    const Json index = index_json();
    EXPECT_EQ(index["objects"].begin().key(), "b");  // keeps its place
    EXPECT_EQ(index["objects"]["b"]["paths"].size(), 1u);
    for (const fs::path& old : old_objects) {
        EXPECT_FALSE(fs::exists(old)) << old;
        EXPECT_FALSE(fs::exists(old.parent_path()) && fs::is_empty(old.parent_path())) << old;
    }
    EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "second version");
    EXPECT_EQ(files_under(vault.objects_dir()).size(), 2u);
}

TEST_F(LocalVaultTest, EveryIndexSaveDrawsANewNonce) {
    LocalVault vault = open();
    vault.store_blob("a", incoming("a"), false);
    const std::string first = read_bytes(vault.index_path()).substr(0, 12);
    vault.store_blob("b", incoming("b"), false);
    EXPECT_NE(read_bytes(vault.index_path()).substr(0, 12), first);
}

TEST_F(LocalVaultTest, UnknownBlobAndEmptyDescriptor) {
    LocalVault vault = open();
    vault.store_blob("kept", incoming("x"), false);
    const std::string before = read_bytes(vault.index_path());
    EXPECT_EQ(message_of([&] { vault.materialize_blob("ghost"); }),
              "Blob introuvable dans le coffre: ghost");
    EXPECT_EQ(message_of([&] { vault.delete_blob("ghost"); }),
              "Blob introuvable dans le coffre: ghost");
    EXPECT_EQ(read_bytes(vault.index_path()), before);  // not rewritten
    EXPECT_FALSE(vault.has_blob("ghost"));
}

TEST_F(LocalVaultTest, IndexUnderAnotherKeyFailsEveryOperationWithEmptyMessage) {
    open().store_blob("b", incoming("content"), false);
    const std::string before = read_bytes(storage_ / ".qvix-vault" / "index.enc");
    LocalVault other(storage_, support::crypto::base64_encode(std::string(32, 'z')), 4);
    const fs::path temp = incoming("new");
    const std::vector<std::function<void()>> operations = {
        [&] { other.has_blob("b"); },
        [&] { other.materialize_blob("b"); },
        [&] { other.delete_blob("b"); },
        [&] { other.store_blob("c", temp, false); },
    };
    for (const auto& operation : operations) {
        EXPECT_THROW(operation(), support::crypto::AuthenticationError);
        EXPECT_EQ(message_of(operation), "");
    }
    EXPECT_EQ(read_bytes(storage_ / ".qvix-vault" / "index.enc"), before);
    EXPECT_TRUE(open().has_blob("b"));
}

TEST_F(LocalVaultTest, ShortAndDamagedIndexFiles) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("content"), false);
    const std::string good = read_bytes(vault.index_path());
    struct IndexCase {
        std::string what;
        std::string content;
        std::string message;
    };
    std::string flipped = good;
    flipped[20] = static_cast<char>(flipped[20] ^ 1);
    const std::vector<IndexCase> cases = {
        {"empty", "", "Index coffre corrompu."},
        {"12 bytes", good.substr(0, 12), "Index coffre corrompu."},
        {"20 bytes", good.substr(0, 20), ""},
        {"truncated", good.substr(0, good.size() - 1), ""},
        {"one byte changed", flipped, ""},
    };
    for (const IndexCase& c : cases) {
        write_bytes(vault.index_path(), c.content);
        EXPECT_EQ(message_of([&] { vault.has_blob("b"); }), c.message) << c.what;
    }
}

TEST_F(LocalVaultTest, DecryptedIndexThatIsNotAnObject) {
    LocalVault vault = open();
    write_index("[1,2]");
    EXPECT_EQ(message_of([&] { vault.has_blob("b"); }), "Index coffre invalide.");
    // Missing keys default; version is never checked; added keys go at the end.
    write_index("{\"extra\":1}");
    EXPECT_FALSE(vault.has_blob("b"));
    vault.store_blob("b", incoming("x"), false);
    EXPECT_EQ(index_json().dump().rfind("{\"extra\":1,\"version\":\"v1\",\"objects\":{", 0), 0u);
}

TEST_F(LocalVaultTest, TamperedObjectIsAnIntegrityFailureAndLeavesNoTempFile) {
    LocalVault vault = open();
    vault.store_blob("single", incoming("single content"), false);
    vault.store_blob("segmented", incoming(pattern(9 * MIB, 5)), true);
    for (const auto& [id, which] : {std::pair<std::string, std::size_t>{"single", 0},
                                    std::pair<std::string, std::size_t>{"segmented", 2}}) {
        const fs::path object = object_path(id, which);
        std::string bytes = read_bytes(object);
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        write_bytes(object, bytes);
        EXPECT_EQ(message_of([&] { vault.materialize_blob(id); }),
                  "Empreinte coffre invalide: le blob local a été modifié.")
            << id;
    }
    EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
}

TEST_F(LocalVaultTest, DigestComparisonIsExactIncludingLetterCase) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("content"), false);
    Json index = index_json();
    Json& checksums = index["objects"]["b"]["checksums"];
    std::string& digest = checksums.begin().value().get_ref<std::string&>();
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_index(index.dump());
    EXPECT_EQ(message_of([&] { vault.materialize_blob("b"); }),
              "Empreinte coffre invalide: le blob local a été modifié.");
}

TEST_F(LocalVaultTest, MissingObjectNamesItsAbsolutePath) {
    LocalVault vault = open();
    vault.store_blob("single", incoming("single"), false);
    vault.store_blob("segmented", incoming(pattern(5 * MIB, 9)), true);
    for (const auto& [id, which] : {std::pair<std::string, std::size_t>{"single", 0},
                                    std::pair<std::string, std::size_t>{"segmented", 1}}) {
        const fs::path object = object_path(id, which);
        fs::remove(object);
        EXPECT_EQ(message_of([&] { vault.materialize_blob(id); }),
                  "Objet coffre introuvable: " + object.string());
    }
    EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
}

TEST_F(LocalVaultTest, IndexPathsOutsideTheStorageRootAreRefused) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("content"), true);
    write_bytes(base_ / "outside.bin", "outside");
    std::vector<std::string> forgeries = {"../outside.bin", (base_ / "outside.bin").string(),
                                          ".qvix-vault/../../outside.bin"};
#ifndef _WIN32
    fs::create_directories(storage_ / "sub");
    fs::create_symlink(base_, storage_ / "sub" / "escape");
    forgeries.push_back("sub/escape/outside.bin");
#endif
    for (const std::string& forged : forgeries) {
        Json index = index_json();
        index["objects"]["b"]["paths"] = Json::array({forged});
        write_index(index.dump());
        const std::string expected = "Chemin coffre invalide en dehors du répertoire de stockage.";
        EXPECT_EQ(message_of([&] { vault.materialize_blob("b"); }), expected) << forged;
        EXPECT_EQ(message_of([&] { vault.delete_blob("b"); }), expected) << forged;
        EXPECT_EQ(read_bytes(base_ / "outside.bin"), "outside") << forged;
    }
    EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
}

TEST_F(LocalVaultTest, DescriptorWithoutPaths) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("content"), false);
    Json index = index_json();
    index["objects"]["b"]["paths"] = Json::array();
    write_index(index.dump());
    EXPECT_EQ(message_of([&] { vault.materialize_blob("b"); }),
              "Entrée coffre invalide: aucun chemin physique.");
}

// While alive, writing a file beyond `bytes` fails with EFBIG (the superuser included).
#ifndef _WIN32
// The file-size limit (RLIMIT_FSIZE) makes a write fail part-way; POSIX systems only.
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

TEST_F(LocalVaultTest, FailedStoreLeavesThePreviousIndexAndBlobIntact) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("first version"), false);
    const std::string index_before = read_bytes(vault.index_path());
    const std::vector<fs::path> objects_before = files_under(vault.objects_dir());

    struct FailingStore {
        std::string what;
        std::string blob_id;
        std::string content;
        bool segment;
    };
    const std::vector<FailingStore> cases = {
        // The object is moved in whole, but the index (long id) cannot be written.
        {"index save", "b" + std::string(200000, 'x'), "second version", false},
        // The first segment cannot be written.
        {"segment write", "b", pattern(9 * MIB, 7), true},
    };
    for (const FailingStore& c : cases) {
        const fs::path temp = incoming(c.content);
        {
            FileSizeLimit limit(64 * 1024);
            EXPECT_THROW(vault.store_blob(c.blob_id, temp, c.segment), fs::filesystem_error)
                << c.what;
        }
        EXPECT_EQ(read_bytes(vault.index_path()), index_before) << c.what;
        EXPECT_EQ(names_in(vault.vault_dir()), (std::vector<std::string>{"index.enc", "objects"}))
            << c.what;  // no index temp file left
        EXPECT_EQ(files_under(vault.objects_dir()), objects_before) << c.what;
        EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "first version") << c.what;
        fs::remove(temp);
    }
}

#endif

TEST_F(LocalVaultTest, StoreOfAMissingTempFileWritesNothing) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("kept"), false);
    const std::string index_before = read_bytes(vault.index_path());
    EXPECT_THROW(vault.store_blob("c", base_ / "tmp" / "absent", false), fs::filesystem_error);
    EXPECT_THROW(vault.store_blob("c", base_ / "tmp" / "absent", true), fs::filesystem_error);
    EXPECT_EQ(read_bytes(vault.index_path()), index_before);
    EXPECT_EQ(files_under(vault.objects_dir()).size(), 1u);
}

TEST_F(LocalVaultTest, MovedVaultKeepsNoKeyBehind) {
    LocalVault first = open();
    LocalVault second(std::move(first));
    EXPECT_NO_THROW(second.store_blob("b", incoming("x"), false));
    EXPECT_TRUE(second.has_blob("b"));
}

TEST_F(LocalVaultTest, AVanishedRootOrVaultFolderIsNeverMadeAgain) {
    // Opened only on folders that exist, as the node opens it for anything but a first store.
    EXPECT_EQ(message_of([&] { LocalVault(storage_, key_, 4, vault::VaultFolders::existing); }),
              "Répertoire de stockage introuvable : " + storage_.string() + ".");
    EXPECT_EQ(
        message_of([&] { LocalVault(storage_, key_, 4, vault::VaultFolders::create_in_root); }),
        "Répertoire de stockage introuvable : " + storage_.string() + ".");
    EXPECT_FALSE(fs::exists(storage_));

    fs::create_directory(storage_);
    EXPECT_EQ(message_of([&] { LocalVault(storage_, key_, 4, vault::VaultFolders::existing); }),
              "Aucun coffre dans le répertoire de stockage " + storage_.string() + ".");
    EXPECT_TRUE(fs::is_empty(storage_));

    // The first store lays out the vault inside the root, owner-only, and leaves the root's
    // own mode alone.
#ifndef _WIN32
    fs::permissions(storage_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
#endif
    {
        LocalVault vault(storage_, key_, 4, vault::VaultFolders::create_in_root);
        vault.store_blob("b", incoming("kept"), false);
    }
#ifndef _WIN32
    EXPECT_EQ(mode_of(storage_),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
    EXPECT_TRUE(is_owner_only(storage_ / ".qvix-vault"));
    LocalVault vault(storage_, key_, 4, vault::VaultFolders::existing);
    EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "kept");

    // The objects folder vanishes under an open vault: a store fails instead of making it
    // again, and the temporary file stays the caller's.
    fs::rename(vault.objects_dir(), base_ / "objects-away");
    const fs::path temp = incoming("lost?");
    EXPECT_THROW(vault.store_blob("c", temp, false), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(vault.objects_dir()));
    EXPECT_TRUE(fs::exists(temp));
}

#ifndef _WIN32
// Links need a privilege on Windows; the POSIX build checks that none is followed.
TEST_F(LocalVaultTest, AVaultFolderThatIsALinkIsRefused) {
    fs::create_directories(storage_);
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", storage_ / ".qvix-vault");
    EXPECT_EQ(message_of([&] { open(); }),
              "Chemin coffre invalide en dehors du répertoire de stockage.");
    EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}
#endif

}  // namespace

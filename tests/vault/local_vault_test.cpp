// The local vault: storing, reading back and deleting blobs, the sealed index, the on-disk
// layout and modes, and the integrity failures that task processing recognises by their text.
#include "vault/local_vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_bytes.hpp"
#ifndef _WIN32
#include "common/file_size_limit.hpp"
#endif
#include "common/portable.hpp"
#include "common/vault_records.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"

namespace {
namespace fs = std::filesystem;
using support::Json;
using vault::LocalVault;

// Sizes built from this sit on, or one byte beside, the 4 MiB segment boundary, where cutting
// mistakes would show.
constexpr std::uint64_t MIB = 1048576;
using test_support::is_owner_only;
// The variable that names the system temporary directory first.
#ifdef _WIN32
constexpr const char* TEMP_VARIABLE = "TMP";
#else
constexpr const char* TEMP_VARIABLE = "TMPDIR";
#endif

#ifndef _WIN32
using test_support::FileSizeLimit;
#endif
using test_support::read_bytes;
using test_support::write_bytes;

// Repeatable content whose byte i is (i * 131 + seed) % 251: with seed 1 it starts 1, 132, 12. The
// cycle of 251 bytes does not divide a 4 MiB segment, so the second segment starts elsewhere in
// the cycle (with byte 16 for seed 1) and swapped or repeated segments change the content.
std::string pattern(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return content;
}

#ifndef _WIN32
// Follows links, and drops the set-id and sticky bits so that a plain comparison with owner, group
// and other bits works.
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}
#endif

// Runs `action` and returns the message of the exception it throws ("<no throw>" otherwise).
std::string message_of(const std::function<void()>& action) {
    // Only exceptions derived from std::exception are turned into text; others leave the function
    // and fail the test. The "<no throw>" result has to differ from an empty string, because a
    // wrong key is expected to throw with an empty message.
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
    // Leaves storage_ uncreated on purpose: several tests check who creates it and when. Only the
    // private temporary directory exists when a test starts.
    void SetUp() override {
        // Has to be computed before the variable is redirected below, since it asks for the real
        // system temporary directory.
        base_ = fs::temp_directory_path() / ("qvix-vault-test-" + support::crypto::random_hex(8));
        fs::create_directories(base_ / "tmp");
        storage_ = base_ / "storage";
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once the environment is changed two lines further down.
        if (const char* old = std::getenv(TEMP_VARIABLE))
            old_tmpdir_ = old;
        test_support::set_environment(TEMP_VARIABLE, (base_ / "tmp").string());
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
    }
    void TearDown() override {
        // An empty old_tmpdir_ stands for a variable that was not set, so nullopt is passed rather
        // than an empty value. This comes before the removal so that the variable does not go on
        // naming a deleted folder.
        test_support::set_environment(TEMP_VARIABLE, old_tmpdir_.empty()
                                                         ? std::nullopt
                                                         : std::optional<std::string>(old_tmpdir_));
        // The vaults are locals of the test bodies, so they are already closed when their folder
        // is removed here.
        fs::remove_all(base_);
    }

    // Each call makes a separate vault over the same root and key. Tests use a new one to show
    // that a result comes from disk and not from the memory of the vault that wrote it.
    LocalVault open(long long segment_mb = 4) { return LocalVault(storage_, key_, segment_mb); }

    // A blob waiting in the system temporary directory, as the download leaves it.
    fs::path incoming(const std::string& content) {
        // Lies beside storage_, not in it. A successful store consumes the file, so a test that
        // ends with an empty "tmp" also proves that nothing else was left there.
        const fs::path path = base_ / "tmp" / ("qvix-in-" + support::crypto::random_hex(4));
        write_bytes(path, content);
        return path;
    }

    // The test's vault key as raw bytes.
    support::crypto::Aes256Key raw_key() const {
        // Dereferences the decoded key without a check: key_ must be the valid Base64 of 32 bytes
        // that SetUp made, or the copy would not fit the array exactly.
        support::crypto::Aes256Key key;
        const std::string raw = *support::crypto::base64_decode_strict(key_);
        std::copy(raw.begin(), raw.end(), key.begin());
        return key;
    }

    fs::path index_db() const { return storage_ / ".qvix-vault" / "index.db"; }

    // Every record, decrypted with the test's own key, as {"objects": {id: descriptor}}.
    Json index_json() {
        // Reads the database anew on each call, without going through the vault. The result is a
        // copy, so editing it changes nothing on disk until write_record puts a descriptor back.
        Json index = Json::object();
        index["objects"] = test_support::vault_records(index_db(), raw_key());
        return index;
    }

    // Replaces the blob's record with `descriptor`, sealed with the test's key.
    void write_record(const std::string& blob_id, const Json& descriptor) {
        // The seal is valid, so the vault accepts the record as its own. That lets a test reach
        // the checks that come after decryption, on paths and digests, with a descriptor the vault
        // would not write itself.
        test_support::put_vault_record(index_db(), raw_key(), blob_id, descriptor);
    }

    // The raw rows, sorted, to show that nothing was written.
    std::vector<std::pair<std::string, std::string>> rows() {
        // Pairs of row name and sealed bytes. Since each record write draws a new nonce, equal
        // results before and after prove that a record was not even rewritten with the same
        // content.
        std::vector<std::pair<std::string, std::string>> found =
            test_support::RawIndex(index_db()).rows();
        std::sort(found.begin(), found.end());
        return found;
    }

    // Every file of the vault folder but the objects, with its content.
    std::map<std::string, std::string> index_files() {
        // Not recursive, which is what leaves the objects out. While a vault is open the result
        // includes SQLite's log files, so snapshots to be compared need the vaults closed both
        // times.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(storage_ / ".qvix-vault"))
            if (entry.is_regular_file())
                files[entry.path().filename().string()] = read_bytes(entry.path());
        return files;
    }

    // Descends into subfolders and keeps the iterator's order, unlike names_in, which sorts and
    // stays at one level.
    std::vector<fs::path> files_under(const fs::path& dir) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file())
                found.push_back(entry.path());
        }
        return found;
    }

    // Lists folders as well as files, sorted so that it can be compared with a literal list.
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The blob must be in the index and have more than `which` paths. Only the root is made
    // canonical, so the path of an object that was already removed can still be asked for, and the
    // result matches the absolute paths in the vault's messages.
    fs::path object_path(const std::string& blob_id, std::size_t which = 0) {
        // The index names it with "/" on every system.
        return fs::canonical(storage_) /
               fs::path(index_json()["objects"][blob_id]["paths"][which].get<std::string>())
                   .make_preferred();
    }

    // The storage root and "tmp" are siblings under this folder. A test can therefore place files
    // outside the vault, such as "outside.bin", and TearDown still removes them.
    fs::path base_;
    fs::path storage_;
    std::string old_tmpdir_;
    // In Base64, the form the vault's constructor takes; raw_key gives the bytes.
    std::string key_;
};

// The messages are compared whole, so a message that quoted any part of the key would fail its
// case.
TEST_F(LocalVaultTest, KeyMessagesNeverShowTheKey) {
    const std::string short_key = support::crypto::base64_encode(std::string(16, 'k'));
    const std::string good = key_;
    struct KeyCase {
        std::string key;
        std::string message;
    };
    // The cases separate text that is not strict Base64 from text that decodes well but to the
    // wrong length: the 16-byte key is valid Base64 and is refused only for its size.
    const std::vector<KeyCase> cases = {
        {"", "Clé de coffre absente."},
        {good.substr(0, 20) + "\n" + good.substr(20), "Clé de coffre invalide."},
        {good.substr(0, good.size() - 1), "Clé de coffre invalide."},  // "=" padding dropped
        {good + " ", "Clé de coffre invalide."},
        {"not base64 at all!!", "Clé de coffre invalide."},
        {short_key, "La clé de coffre doit contenir 32 octets."},
    };
    // 32 bytes make 44 characters, the last being a single "=". The case above that drops one
    // character relies on this to remove exactly the padding.
    ASSERT_EQ(good.size(), 44u);
    for (const KeyCase& c : cases) {
        EXPECT_EQ(message_of([&] { LocalVault(storage_, c.key, 4); }), c.message) << c.key;
    }
    // A bad key lays out nothing.
    EXPECT_FALSE(fs::exists(storage_));
    // The refused keys must not have spoiled the root: the good key still opens a vault there.
    EXPECT_NO_THROW(open());
}

TEST_F(LocalVaultTest, LayoutIsOwnerOnlyAndSegmentSizeHasAFloor) {
    LocalVault vault = open(1);
    // A request for 1 MiB is raised to the 4 MiB floor, while 32 below is above the floor and kept
    // as asked.
    EXPECT_EQ(vault.segment_size_bytes(), 4 * MIB);
    EXPECT_EQ(open(32).segment_size_bytes(), 32 * MIB);
    EXPECT_EQ(vault.storage_root(), fs::canonical(storage_));
    for (const fs::path& dir :
         {storage_, storage_ / ".qvix-vault", storage_ / ".qvix-vault/objects"}) {
        EXPECT_TRUE(is_owner_only(dir)) << dir;
    }
    // A look-up in a new vault answers without creating the index; the database appears only with
    // the first store.
    EXPECT_FALSE(vault.has_blob("never-seen"));
    EXPECT_FALSE(fs::exists(vault.index_path()));

    vault.store_blob("b1", incoming("payload"), false);
    const fs::path object = object_path("b1");
    // The database and the log files SQLite keeps beside it while it is open.
    for (const std::string& name : names_in(vault.vault_dir())) {
        if (name != "objects") {
            EXPECT_TRUE(is_owner_only(vault.vault_dir() / name)) << name;
        }
    }
    EXPECT_TRUE(is_owner_only(object));
    EXPECT_TRUE(is_owner_only(object.parent_path()));
    // objects/AB/CD/NAME.bin with NAME 32 lower-case hex characters starting with ABCD.
    const std::string name = object.stem().string();
    EXPECT_EQ(object.extension(), ".bin");
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    // For a name starting "ab12", substr(2, 2) gives the inner folder "12" and substr(0, 2) the
    // outer one "ab".
    EXPECT_EQ(object.parent_path().filename(), name.substr(2, 2));
    EXPECT_EQ(object.parent_path().parent_path().filename(), name.substr(0, 2));
    EXPECT_EQ(object.parent_path().parent_path().parent_path(), vault.objects_dir());
    // The vault is still open here, which is why the -shm and -wal files are expected in the list.
    EXPECT_EQ(names_in(vault.vault_dir()),
              (std::vector<std::string>{"index.db", "index.db-shm", "index.db-wal", "objects",
                                        "vault-id"}));
    // The last connection to close folds the log into the database.
    { LocalVault moved = std::move(vault); }
    // Moving took the connection out of `vault`, and `moved` closed it at the end of its scope.
    // Without the move the connection would live until the end of the test and the log files would
    // still be listed.
    EXPECT_EQ(names_in(storage_ / ".qvix-vault"),
              (std::vector<std::string>{"index.db", "objects", "vault-id"}));
}

TEST_F(LocalVaultTest, SingleBlobRoundTripAndIndexFormat) {
    LocalVault vault = open();
    // Less than one 4 MiB segment and not a round number, so that the recorded size, 3145745, is
    // distinctive enough to be searched for in the index bytes below.
    const std::string content = pattern(3 * MIB + 17, 1);
    const fs::path temp = incoming(content);
    const vault::StoredBlob stored = vault.store_blob("blob-é", temp, false);
    EXPECT_EQ(stored.reference, "vault://blob-é");
    EXPECT_EQ(stored.size_bytes, content.size());
    EXPECT_EQ(stored.message, "Blob chiffré stocké dans le coffre local.");
    // A successful store takes the temporary file over; the caller has nothing to remove.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(vault.has_blob("blob-é"));

    const Json index = index_json();
    const Json& descriptor = index["objects"]["blob-é"];
    const std::string relative = descriptor["paths"][0].get<std::string>();
    // Comparing the whole text pins the order of the fields as well as their values. The object's
    // name is drawn by the vault, so it is read from the descriptor first and then expected both
    // in the paths and as the key of its checksum.
    EXPECT_EQ(descriptor.dump(), "{\"mode\":\"single\",\"paths\":[\"" + relative +
                                     "\"],\"checksums\":{\"" + relative + "\":\"" +
                                     support::crypto::sha256_hex(content) +
                                     "\"},\"size_bytes\":" + std::to_string(content.size()) + "}");
    EXPECT_EQ(relative.rfind(".qvix-vault/objects/", 0), 0u) << relative;
    // Nothing of the blob in plaintext in the index files: not its id, its object's name,
    // its digest or its size.
    for (const auto& [name, bytes] : index_files()) {
        // The vault is open during this search, so the log file, where a freshly written row may
        // still be, is searched too.
        for (const std::string& secret :
             {std::string("blob-é"), fs::path(relative).filename().string(),
              support::crypto::sha256_hex(content), std::to_string(content.size())}) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " shows " << secret;
        }
    }

    const vault::MaterializedBlob blob = vault.materialize_blob("blob-é");
    // A blob held as one object is handed out as the object itself, not as a copy. The caller must
    // not delete or change the file when `temporary` is false.
    EXPECT_FALSE(blob.temporary);
    EXPECT_EQ(blob.path, object_path("blob-é"));
    EXPECT_EQ(read_bytes(blob.path), content);

    EXPECT_EQ(vault.delete_blob("blob-é"), "Blob supprimé depuis le coffre local.");
    EXPECT_FALSE(vault.has_blob("blob-é"));
    EXPECT_FALSE(fs::exists(blob.path));
    // Emptied fan-out folders are pruned; the objects folder stays.
    EXPECT_TRUE(fs::is_empty(vault.objects_dir()));
}

// An empty blob still gets an object of its own, so that reading it follows the ordinary path
// instead of meeting a descriptor without paths.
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
    // The count is the size divided by 4 MiB, rounded up: 9 MiB gives 4 + 4 + 1. The last case
    // shows that a blob shorter than a segment is still recorded as segmented when that is asked
    // for.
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
    // Builds what a caller would have computed while writing the file: the digest of the whole and
    // one for each piece of `piece_size` bytes, together with that size so the vault can tell
    // whether the pieces match its own.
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
            // The id carries both the size and the way, so the twelve stores are twelve different
            // blobs and none replaces another.
            const std::string id =
                "seg-" + std::to_string(c.size) + "-" + std::to_string(static_cast<int>(known));
            // A new seed each time makes the contents differ, so a digest or an object mixed up
            // with another case's cannot match by chance.
            const std::string content = pattern(c.size, ++seed);
            const fs::path temp = incoming(content);
            std::optional<vault::TempFileDigests> digests;
            // With 3 MiB pieces a 9 MiB blob has three digests, as many as it has 4 MiB segments.
            // Counting the digests would therefore not reveal that they belong to other pieces;
            // the piece size has to be compared.
            if (known != Known::none)
                digests = digests_of(content, known == Known::at_segment_size ? 4 * MIB : 3 * MIB);
            const vault::StoredBlob stored = vault.store_blob(id, temp, true, digests);
            EXPECT_EQ(stored.message, "Blob chiffré segmenté en " + std::to_string(c.segments) +
                                          " bloc(s) dans le coffre local.");
            EXPECT_EQ(stored.size_bytes, c.size);
            EXPECT_FALSE(fs::exists(temp));
            const Json descriptor = index_json()["objects"][id];
            EXPECT_EQ(descriptor["mode"], "segmented");
            // Stops the test on a wrong count, because the lines below index the paths up to
            // c.segments.
            ASSERT_EQ(descriptor["paths"].size(), c.segments) << c.size;
            EXPECT_EQ(fs::file_size(object_path(id, c.segments - 1)), c.last_segment);
            for (std::size_t i = 0; i < c.segments; ++i) {
                const std::string relative = descriptor["paths"][i].get<std::string>();
                // Hashes the object on disk independently, so digests given by the caller and
                // digests computed by the vault are held to the same result.
                EXPECT_EQ(descriptor["checksums"][relative],
                          support::crypto::sha256_file_hex(object_path(id, i)));
            }

            const vault::MaterializedBlob blob = vault.materialize_blob(id);
            // A segmented blob is joined into a new file even when it has a single segment. That
            // file belongs to the caller, who has to remove it.
            EXPECT_TRUE(blob.temporary);
            EXPECT_EQ(blob.path.parent_path(), base_ / "tmp");
            EXPECT_EQ(blob.path.filename().string().rfind("qvix-vault-", 0), 0u);
            EXPECT_EQ(blob.path.extension(), ".blob");
            EXPECT_TRUE(is_owner_only(blob.path));
            EXPECT_TRUE(read_bytes(blob.path) == content) << c.size;
            // Needed for the check after the in-place read, which expects the temporary directory
            // to be empty.
            fs::remove(blob.path);

            // Read in place: the same objects, in blob order, and no temporary copy.
            const vault::VerifiedBlob in_place = vault.verified_objects(id);
            // Appending the objects in the order given must yield the content; a wrong order would
            // show because the segments differ from each other.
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
    // The first two segments stay intact. A check made segment by segment as the caller reads
    // would already have handed those out; here the call fails as a whole.
    write_bytes(object_path("cut", 2), "altered");  // the last segment only
    EXPECT_EQ(message_of([&] { vault.verified_objects("cut"); }),
              "Empreinte coffre invalide: le blob local a été modifié.");
    // The last segment is still altered at this point, yet the message is about the missing middle
    // one, and names it.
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
    // Has to be collected before the second store of "b": afterwards the index names only the new
    // object and these paths could no longer be found.
    const std::vector<fs::path> old_objects = {object_path("b", 0), object_path("b", 1),
                                               object_path("b", 2)};
    vault.store_blob("other", incoming("other"), false);
    vault.store_blob("b", incoming("second version"), false);

    const Json index = index_json();
    EXPECT_EQ(index["objects"].size(), 2u);
    EXPECT_EQ(index["objects"]["b"]["paths"].size(), 1u);
    for (const fs::path& old : old_objects) {
        EXPECT_FALSE(fs::exists(old)) << old;
        // The fan-out folder may survive if another object happens to share it, but it must not
        // survive empty.
        EXPECT_FALSE(fs::exists(old.parent_path()) && fs::is_empty(old.parent_path())) << old;
    }
    EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "second version");
    // One object for "b" and one for "other"; the three old segments would make it five.
    EXPECT_EQ(files_under(vault.objects_dir()).size(), 2u);
}

// The running totals follow every change (a replaced blob counts once, with its new size) and
// are counted again over the records when their row is gone or altered.
TEST_F(LocalVaultTest, TotalsFollowStoresReplacementsAndDeletes) {
    using vault::BlobTotals;
    // Asking for totals is a read and must not create the index as a side effect.
    EXPECT_EQ(open().totals(), (BlobTotals{0, 0}));  // no index yet: nothing is created
    EXPECT_FALSE(fs::exists(index_db()));

    LocalVault vault = open();
    vault.store_blob("a", incoming(std::string(10, 'a')), false);
    vault.store_blob("b", incoming(pattern(9 * MIB, 1)), true);
    EXPECT_EQ(open().totals(), (BlobTotals{2, 10 + 9 * MIB}));
    vault.store_blob("a", incoming(std::string(25, 'a')), false);
    // Replacing 10 bytes by 25 must take the old size off before adding the new one. Counting both
    // would give 35 + 9 MiB, and counting the store as new would give three blobs.
    EXPECT_EQ(open().totals(), (BlobTotals{2, 25 + 9 * MIB}));
    vault.delete_blob("b");
    // The second delete fails and must not be subtracted again, which the next line checks.
    EXPECT_THROW(vault.delete_blob("b"), std::runtime_error);
    EXPECT_EQ(open().totals(), (BlobTotals{1, 25}));

    // One round removes the totals row, the other fills it with 40 zero bytes. The UPDATE needs a
    // row to act on, so the second round depends on the writes of the first having put one back.
    for (const char* damage : {"DELETE FROM vault_meta WHERE name='totals'",
                               "UPDATE vault_meta SET value=zeroblob(40) WHERE name='totals'"}) {
        test_support::RawIndex(index_db()).execute(damage);
        EXPECT_EQ(open().totals(), (BlobTotals{1, 25})) << damage;
        // A store on top of damaged totals must start from the true count: 25 + 3 = 28 bytes in
        // two blobs. Deleting "c" at the end of the round brings the state back to {1, 25} for the
        // next one.
        open().store_blob("c", incoming("ccc"), false);
        EXPECT_EQ(open().totals(), (BlobTotals{2, 28})) << damage;
        open().delete_blob("c");
    }
}

TEST_F(LocalVaultTest, EveryRecordWriteDrawsANewNonce) {
    LocalVault vault = open();
    vault.store_blob("a", incoming("a"), false);
    const std::vector<std::pair<std::string, std::string>> first = rows();
    vault.store_blob("a", incoming("a"), false);
    const std::vector<std::pair<std::string, std::string>> second = rows();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].first, second[0].first);  // the same row for the same blob
    // The nonce is the first 12 bytes of the sealed value. AES-GCM loses its protection if a nonce
    // is used twice under one key, so rewriting a record must not keep the old one.
    EXPECT_NE(first[0].second.substr(0, 12), second[0].second.substr(0, 12));
}

TEST_F(LocalVaultTest, UnknownBlobAndEmptyDescriptor) {
    LocalVault vault = open();
    vault.store_blob("kept", incoming("x"), false);
    // Two failed operations follow; the rows are compared to show that a delete of an unknown blob
    // does not rewrite the index.
    const auto before = rows();
    EXPECT_EQ(message_of([&] { vault.materialize_blob("ghost"); }),
              "Blob introuvable dans le coffre: ghost");
    EXPECT_EQ(message_of([&] { vault.delete_blob("ghost"); }),
              "Blob introuvable dans le coffre: ghost");
    EXPECT_EQ(rows(), before);  // not rewritten
    EXPECT_FALSE(vault.has_blob("ghost"));
}

TEST_F(LocalVaultTest, IndexUnderAnotherKeyFailsEveryOperationWithEmptyMessage) {
    open().store_blob("b", incoming("content"), false);
    // Taken after the storing vault has closed, so no SQLite log files are part of the snapshot.
    const std::map<std::string, std::string> before = index_files();
    const std::vector<fs::path> objects_before = files_under(storage_ / ".qvix-vault/objects");
    const fs::path temp = incoming("new");
    {
        // This key has the right length and passes the constructor, so the failures come from the
        // index. The braces matter: `other` must be closed before the files are compared, or its
        // own log files could appear as a difference.
        LocalVault other(storage_, support::crypto::base64_encode(std::string(32, 'z')), 4);
        const std::vector<std::function<void()>> operations = {
            [&] { other.has_blob("b"); },
            [&] { other.materialize_blob("b"); },
            [&] { other.delete_blob("b"); },
            [&] { other.store_blob("c", temp, false); },
        };
        for (const auto& operation : operations) {
            // Each operation runs twice, here and for its message, and has to fail the same way
            // both times: a first failure may not leave the vault in a state where a second try
            // succeeds.
            EXPECT_THROW(operation(), support::crypto::AuthenticationError);
            EXPECT_EQ(message_of(operation), "");
        }
    }
    EXPECT_EQ(index_files(), before);
    EXPECT_EQ(files_under(storage_ / ".qvix-vault/objects"), objects_before);
    // The store is refused before it takes the temporary file, so the caller still has the only
    // copy of the content.
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(open().has_blob("b"));
}

TEST_F(LocalVaultTest, DamagedIndexDatabaseIsCorrupt) {
    open().store_blob("b", incoming("content"), false);
    // The vault that stored the blob was a temporary and is closed, so its log has been folded in
    // and this one file is the whole database.
    const std::string good = read_bytes(index_db());
    struct IndexCase {
        std::string what;
        std::string content;
    };
    std::string header = good;
    // The header of an SQLite file is its first 100 bytes. The XOR with a value other than zero
    // changes each of them and leaves the pages' remaining content as it was.
    for (std::size_t i = 0; i < 100; ++i)
        header[i] = static_cast<char>(header[i] ^ 0x5a);
    const std::vector<IndexCase> cases = {
        {"another file", std::string(4096, 'x')},
        {"header damaged", header},
        {"random bytes", support::crypto::random_bytes(good.size())},
    };
    for (const IndexCase& c : cases) {
        write_bytes(index_db(), c.content);
        // Damage has to be reported as such, not answered with "no such blob".
        EXPECT_EQ(message_of([&] { open().has_blob("b"); }), "Index coffre corrompu.") << c.what;
        // A store must not take the damaged file for a missing index and start a new one, which
        // would lose the records of the other blobs.
        EXPECT_EQ(message_of([&] { open().store_blob("c", incoming("c"), false); }),
                  "Index coffre corrompu.")
            << c.what;
    }
}

TEST_F(LocalVaultTest, TamperedRecordFailsWithTheIntegrityWordingAndOnlyItself) {
    for (const std::string id : {"a", "b", "c"})
        open().store_blob(id, incoming("contenu " + id), false);
    const support::crypto::Aes256Key key = raw_key();
    // The row name for an id depends on the key, so the helper computes it; the sealed values are
    // then picked out of the raw rows by that name.
    const std::string row_b = test_support::row_of(index_db(), key, "b");
    const std::string row_c = test_support::row_of(index_db(), key, "c");
    std::string sealed_b;
    std::string sealed_c;
    for (const auto& [lookup, sealed] : rows()) {
        if (lookup == row_b)
            sealed_b = sealed;
        if (lookup == row_c)
            sealed_c = sealed;
    }
    const std::string integrity = "Empreinte coffre invalide: le blob local a été modifié.";
    // Works on its own copy of the bytes and changes a single bit, leaving the length as it was.
    auto flip = [](std::string bytes, std::size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    // A record sealed under the right key for another blob id.
    const std::string nonce = support::crypto::random_bytes(12);
    // Sealed under the right key and bound to b's row, so it decrypts well. Only the id inside,
    // "a", disagrees with the blob asked for, which makes this the one case that needs the vault
    // to compare the id in the record.
    const std::string other_id =
        nonce + support::crypto::aes256_gcm_seal(
                    key, nonce,
                    Json{{"blob_id", "a"}, {"descriptor", index_json()["objects"]["b"]}}.dump(),
                    row_b);
    struct Tamper {
        const char* what;
        std::string sealed;
    };
    // The sealed value is the nonce, the ciphertext and the tag in that order, so the first byte,
    // a middle one and the last one cover the three parts. The record of "c" is intact and fails
    // only because it is tied to another row.
    const std::vector<Tamper> tampers = {
        {"a nonce byte", flip(sealed_b, 0)},
        {"a ciphertext byte", flip(sealed_b, sealed_b.size() / 2)},
        {"a tag byte", flip(sealed_b, sealed_b.size() - 1)},
        {"truncated", sealed_b.substr(0, sealed_b.size() - 1)},
        {"emptied", ""},
        {"another blob's record moved here", sealed_c},
        {"naming another blob", other_id},
    };
    for (const Tamper& t : tampers) {
        SCOPED_TRACE(t.what);
        // Replaces the previous round's value, so the cases do not build on each other.
        test_support::RawIndex(index_db()).set_row(row_b, t.sealed);
        LocalVault vault = open();
        const fs::path temp = incoming("nouveau");
        // The store is in the list because replacing a blob needs its old record: if that cannot
        // be read, the store must fail rather than write over it.
        for (const auto& operation : std::vector<std::function<void()>>{
                 [&] { vault.has_blob("b"); },
                 [&] { vault.materialize_blob("b"); },
                 [&] { vault.verified_objects("b"); },
                 [&] { vault.delete_blob("b"); },
                 [&] { vault.store_blob("b", temp, false); },
             }) {
            // A wrong key makes the whole index fail with an empty message; a single bad record
            // gives this wording, and only for its own blob.
            EXPECT_EQ(message_of(operation), integrity);
        }
        EXPECT_TRUE(fs::exists(temp));  // the failed store wrote nothing
        // The other records still read.
        EXPECT_EQ(read_bytes(vault.materialize_blob("a").path), "contenu a");
        EXPECT_EQ(read_bytes(vault.materialize_blob("c").path), "contenu c");
    }
    // A row deleted reads as a blob the vault does not hold (see sealed_index.hpp).
    test_support::RawIndex(index_db()).delete_row(row_b);
    EXPECT_FALSE(open().has_blob("b"));
    EXPECT_EQ(message_of([&] { open().materialize_blob("b"); }),
              "Blob introuvable dans le coffre: b");
}

TEST_F(LocalVaultTest, TamperedObjectIsAnIntegrityFailureAndLeavesNoTempFile) {
    LocalVault vault = open();
    vault.store_blob("single", incoming("single content"), false);
    vault.store_blob("segmented", incoming(pattern(9 * MIB, 5)), true);
    for (const auto& [id, which] : {std::pair<std::string, std::size_t>{"single", 0},
                                    std::pair<std::string, std::size_t>{"segmented", 2}}) {
        const fs::path object = object_path(id, which);
        std::string bytes = read_bytes(object);
        // Changing one bit keeps the size, so a comparison of sizes could not notice it and the
        // digest has to.
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        write_bytes(object, bytes);
        // In the segmented blob the altered object is the third, after two good ones. Whatever was
        // already joined into a temporary file has to be removed when the call fails.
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
    // A reference into `index`, so the loop below changes the document that write_record then
    // seals. The object's name is random, hence the first entry instead of a look-up by name.
    std::string& digest = checksums.begin().value().get_ref<std::string&>();
    for (char& c : digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest has the same value in upper case, and the record is sealed correctly, so a
    // comparison that ignored letter case would accept it.
    write_record("b", index["objects"]["b"]);
    EXPECT_EQ(message_of([&] { vault.materialize_blob("b"); }),
              "Empreinte coffre invalide: le blob local a été modifié.");
}

TEST_F(LocalVaultTest, MissingObjectNamesItsAbsolutePath) {
    LocalVault vault = open();
    vault.store_blob("single", incoming("single"), false);
    // 5 MiB makes a segment of 4 MiB and one of 1 MiB; the second is removed, so the failure comes
    // with a good segment before it.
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
    // The forms are a relative path that climbs out, an absolute path, which would replace the
    // root when joined to it, and one that starts inside the vault folder and then climbs. They
    // all lead to the same existing file, so a refusal cannot be due to a missing object.
    std::vector<std::string> forgeries = {"../outside.bin", (base_ / "outside.bin").string(),
                                          ".qvix-vault/../../outside.bin"};
#ifndef _WIN32
    fs::create_directories(storage_ / "sub");
    fs::create_symlink(base_, storage_ / "sub" / "escape");
    // This path contains no ".." at all; only resolving the link shows that it leaves the root.
    forgeries.push_back("sub/escape/outside.bin");
#endif
    for (const std::string& forged : forgeries) {
        Json index = index_json();
        // The checksums still describe the old object, so a path let through would fail with a
        // different message. The expected text shows that the path is checked first.
        index["objects"]["b"]["paths"] = Json::array({forged});
        write_record("b", index["objects"]["b"]);
        const std::string expected = "Chemin coffre invalide en dehors du répertoire de stockage.";
        EXPECT_EQ(message_of([&] { vault.materialize_blob("b"); }), expected) << forged;
        // Delete is checked as well because it would remove the file the path names. As it fails,
        // the record stays and the next round can edit it.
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
    write_record("b", index["objects"]["b"]);
    // The record is authentic and differs only in its empty path list, so this is its own message
    // and neither the integrity wording nor an unknown blob.
    EXPECT_EQ(message_of([&] { vault.materialize_blob("b"); }),
              "Entrée coffre invalide: aucun chemin physique.");
}

#ifndef _WIN32
// A full disk is made with the file-size limit (RLIMIT_FSIZE): POSIX systems only.
TEST_F(LocalVaultTest, FailedStoreLeavesThePreviousIndexAndBlobIntact) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("first version"), false);
    const auto index_before = rows();
    const std::vector<fs::path> objects_before = files_under(vault.objects_dir());

    struct FailingStore {
        std::string what;
        std::string blob_id;
        std::string content;
        bool segment;
    };
    // Both cases exceed the 64 KiB limit set below at different moments. The 14-byte object fits
    // but the record with an id of 200001 characters does not, so the object already in place must
    // be taken back; in the other case the first 4 MiB segment is already too large.
    const std::vector<FailingStore> cases = {
        // The object is moved in whole, but the record (long id) cannot be written.
        {"index save", "b" + std::string(200000, 'x'), "second version", false},
        // The first segment cannot be written.
        {"segment write", "b", pattern(9 * MIB, 7), true},
    };
    for (const FailingStore& c : cases) {
        // Created before the limit is set, since the 9 MiB file could not be written under it.
        const fs::path temp = incoming(c.content);
        {
            // The limit holds for the whole process, so it is confined to these braces and lifted
            // before the checks.
            FileSizeLimit limit(64 * 1024);
            EXPECT_ANY_THROW(vault.store_blob(c.blob_id, temp, c.segment)) << c.what;
        }
        EXPECT_EQ(rows(), index_before) << c.what;
        EXPECT_EQ(names_in(vault.vault_dir()),
                  (std::vector<std::string>{"index.db", "index.db-shm", "index.db-wal", "objects",
                                            "vault-id"}))
            << c.what;  // no temporary file left
        EXPECT_EQ(files_under(vault.objects_dir()), objects_before) << c.what;
        EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "first version") << c.what;
        // Works whether or not the failed store left the file, because removing an absent file is
        // not an error.
        fs::remove(temp);
    }
}

#endif

TEST_F(LocalVaultTest, StoreOfAMissingTempFileWritesNothing) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("kept"), false);
    const auto index_before = rows();
    // Both ways of storing are tried, whole and segmented; each must report the absent file before
    // it writes an object or a record.
    EXPECT_THROW(vault.store_blob("c", base_ / "tmp" / "absent", false), fs::filesystem_error);
    EXPECT_THROW(vault.store_blob("c", base_ / "tmp" / "absent", true), fs::filesystem_error);
    EXPECT_EQ(rows(), index_before);
    EXPECT_EQ(files_under(vault.objects_dir()).size(), 1u);
}

TEST_F(LocalVaultTest, MovedVaultKeepsNoKeyBehind) {
    LocalVault first = open();
    // From here on `first` is only waiting to be destroyed; its end must not disturb the vault
    // that took over its state.
    LocalVault second(std::move(first));
    EXPECT_NO_THROW(second.store_blob("b", incoming("x"), false));
    EXPECT_TRUE(second.has_blob("b"));
}

TEST_F(LocalVaultTest, AVanishedRootOrVaultFolderIsNeverMadeAgain) {
    // Opened only on folders that exist, as the node opens it for anything but a first store.
    EXPECT_EQ(message_of([&] { LocalVault(storage_, key_, 4, vault::VaultFolders::existing); }),
              "Répertoire de stockage introuvable : " + storage_.string() + ".");
    // create_in_root may create the vault's folder but not the root. A root that has vanished, for
    // example an unmounted disk, is therefore reported instead of being replaced by an empty
    // folder.
    EXPECT_EQ(
        message_of([&] { LocalVault(storage_, key_, 4, vault::VaultFolders::create_in_root); }),
        "Répertoire de stockage introuvable : " + storage_.string() + ".");
    EXPECT_FALSE(fs::exists(storage_));

    fs::create_directory(storage_);
    // With the root present but empty, the message changes to say that there is no vault, and the
    // line after it shows that nothing was laid out by asking.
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
    // The default opening makes the root owner-only, as the layout test checks; this mode must
    // keep the group's access that was set above.
    EXPECT_EQ(mode_of(storage_),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
    EXPECT_TRUE(is_owner_only(storage_ / ".qvix-vault"));
    LocalVault vault(storage_, key_, 4, vault::VaultFolders::existing);
    EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "kept");

    // The objects folder vanishes under an open vault: a store fails instead of making it
    // again, and the temporary file stays the caller's.
    fs::rename(vault.objects_dir(), base_ / "objects-away");
    // The folder was renamed into base_, so the open vault keeps a path that no longer exists.
    const fs::path temp = incoming("lost?");
    EXPECT_THROW(vault.store_blob("c", temp, false), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(vault.objects_dir()));
    // Together with the exception this tells the caller that the content is still theirs and can
    // be stored again.
    EXPECT_TRUE(fs::exists(temp));
}

#ifndef _WIN32
// Links need a privilege on Windows; the POSIX build checks that none is followed.
TEST_F(LocalVaultTest, AVaultFolderThatIsALinkIsRefused) {
    fs::create_directories(storage_);
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", storage_ / ".qvix-vault");
    // Opening would normally create the folders. Here the name is taken by a link, and following
    // it would lay the vault out in "elsewhere", which the next check shows stayed empty.
    EXPECT_EQ(message_of([&] { open(); }),
              "Chemin coffre invalide en dehors du répertoire de stockage.");
    EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}
#endif

// --- Blobs received straight into the vault --------------------------------------------------

// Feeds `content` to a writer in uneven pieces, as a download hands them over.
void feed(vault::SegmentWriter& writer, const std::string& content, std::size_t piece = 700001) {
    // The default piece does not divide a segment: the sixth one covers bytes 3500005 to 4200005
    // and so crosses the 4194304 boundary, which makes the writer split it. Empty content leads to
    // no write call at all.
    for (std::size_t at = 0; at < content.size(); at += piece)
        writer.write(std::string_view(content).substr(at, piece));
}

// Every file under `dir` with its content, by its path under `dir`.
std::map<std::string, std::string> contents_under(const fs::path& dir) {
    // Folders are not recorded, so an empty folder left behind does not show. Relative paths keep
    // files of equal name in different folders apart.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), dir).string()] = read_bytes(entry.path());
    return files;
}

// rfind with position 0 tests for a prefix. Only the vault folder's top level is searched, not the
// objects.
bool has_staging_file(const fs::path& vault_dir) {
    for (const auto& entry : fs::directory_iterator(vault_dir))
        if (entry.path().filename().string().rfind(vault::SegmentWriter::STAGING_PREFIX, 0) == 0)
            return true;
    return false;
}

TEST_F(LocalVaultTest, ReceivedBlobIsWrittenInPlaceAndComesBackWholeAndVerified) {
    struct Case {
        const char* what;
        std::size_t size;
        bool segment;
        std::size_t objects;
        std::string message;
    };
    const std::string single = "Blob chiffré stocké dans le coffre local.";
    const std::vector<Case> cases = {
        {"empty", 0, false, 1, single},
        {"small", 100, false, 1, single},
        {"exactly one segment", 4 * MIB, false, 1, single},
        // Longer than a segment yet kept whole: the pieces join the first one.
        {"two pieces kept whole", 6 * MIB + 3, false, 1, single},
        {"segmented", 9 * MIB, true, 3, "Blob chiffré segmenté en 3 bloc(s) dans le coffre local."},
        {"segmented, exact segments", 8 * MIB, true, 2,
         "Blob chiffré segmenté en 2 bloc(s) dans le coffre local."},
    };
    LocalVault vault = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The seed follows from the size, so the same case has the same content in each run.
        const std::string content = pattern(c.size, static_cast<unsigned>(c.size % 97));
        vault::SegmentWriter writer = vault.receive_blob();
        feed(writer, content);
        EXPECT_EQ(writer.size_bytes(), c.size);
        // Asked for before sealing, as a download would do to compare the content with an expected
        // digest while the blob can still be refused.
        EXPECT_EQ(writer.digest(), support::crypto::sha256_hex(content));
        // Whether the blob is kept whole or in segments is decided only here, after the data has
        // arrived. Kept whole, the blob of 6 MiB + 3 bytes has to be joined from two pieces into
        // one object.
        writer.seal(c.segment);
        const vault::StoredBlob stored = vault.store_received(c.what, writer);
        EXPECT_EQ(stored.reference, std::string("vault://") + c.what);
        EXPECT_EQ(stored.size_bytes, c.size);
        EXPECT_EQ(stored.message, c.message);

        const vault::VerifiedBlob objects = vault.verified_objects(c.what);
        EXPECT_EQ(objects.segmented, c.segment);
        ASSERT_EQ(objects.objects.size(), c.objects);
        std::string whole;
        for (const fs::path& object : objects.objects) {
            EXPECT_TRUE(is_owner_only(object));
            whole += read_bytes(object);
        }
        EXPECT_TRUE(whole == content);
        const vault::MaterializedBlob blob = vault.materialize_blob(c.what);
        EXPECT_TRUE(read_bytes(blob.path) == content);
        // Only the joined copy of a segmented blob may be removed; for a blob kept whole this path
        // is the vault's own object.
        if (blob.temporary)
            fs::remove(blob.path);
        EXPECT_FALSE(has_staging_file(vault.vault_dir()));
    }
    EXPECT_TRUE(fs::is_empty(base_ / "tmp"));  // nothing went through the temporary directory

    // A second store of an id replaces the first, whose objects go.
    vault::SegmentWriter writer = vault.receive_blob();
    feed(writer, "nouveau");
    writer.seal(false);
    vault.store_received("segmented", writer);
    EXPECT_EQ(read_bytes(vault.materialize_blob("segmented").path), "nouveau");
    // The replaced blob counts one object instead of three and the others keep theirs, which makes
    // 1 + 1 + 1 + 1 + 1 + 2 = 7. Objects left over from the replaced version would raise the
    // number on disk.
    std::size_t objects = 0;
    for (const Case& c : cases)
        objects += c.what == std::string("segmented") ? 1 : c.objects;
    EXPECT_EQ(files_under(vault.objects_dir()).size(), objects);
}

TEST_F(LocalVaultTest, AReceiveThatFailsAnywhereLeavesTheVaultAsItWas) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("first version"), false);
    // Every file of the vault but the index database's own (whose pages SQLite may rewrite as
    // it likes), and every record of the index, decrypted.
    auto vault_state = [&] {
        // Covers the objects, the vault's other files and any staging file. The database files are
        // dropped and the decrypted records put in their place, so only a change of meaning counts
        // as a difference.
        std::map<std::string, std::string> state = contents_under(vault.vault_dir());
        for (const char* name : {"index.db", "index.db-wal", "index.db-shm"})
            state.erase(name);
        state["(records)"] = index_json().dump();
        return state;
    };
    const std::map<std::string, std::string> before = vault_state();
    const std::string large = pattern(9 * MIB, 11);

    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"transfer cut after two segments",
         [&] {
             // The exception destroys the writer before it was sealed, and it is that destruction
             // which has to remove what it had written: here a full segment and a second one of 2
             // MiB.
             vault::SegmentWriter writer = vault.receive_blob();
             feed(writer, large.substr(0, 6 * MIB));
             throw std::runtime_error("cut");
         }},
        {"digest refused once everything arrived",
         [&] {
             vault::SegmentWriter writer = vault.receive_blob();
             feed(writer, large);
             // All the data is there and the digest has been taken, but without a seal and a store
             // nothing may remain.
             writer.digest();
             throw std::runtime_error("mismatch");
         }},
#ifndef _WIN32  // write failures are made with the file-size limit
        {"write failure (a full disk) in the first segment",
         [&] {
             vault::SegmentWriter writer = vault.receive_blob();
             // Declared after the writer and so destroyed before it: the limit is lifted by the
             // time the writer cleans up. The first segment needs 4 MiB and stops at 1 MiB.
             FileSizeLimit limit(MIB);
             feed(writer, large);
         }},
        {"write failure while joining a blob kept whole",
         [&] {
             vault::SegmentWriter writer = vault.receive_blob();
             feed(writer, large.substr(0, 6 * MIB));
             // Set after the feed, whose pieces of 4 and 2 MiB would both fit. Only the joined
             // object of 6 MiB goes over the limit, so the failure falls inside seal.
             FileSizeLimit limit(5 * MIB);
             writer.seal(false);
         }},
        {"index that cannot be saved",
         [&] {
             vault::SegmentWriter writer = vault.receive_blob();
             feed(writer, large);
             writer.seal(true);
             // The segments are already written and sealed, so the limit can only hit the index:
             // the record holds an id of 200001 characters, more than 65536 bytes.
             FileSizeLimit limit(64 * 1024);
             vault.store_received("b" + std::string(200000, 'x'), writer);
         }},
#endif
        {"replacing under another key",
         [&] {
             // The writer comes from the vault with the wrong key, declared after it and so
             // destroyed first. Its segments must go again, and b's record and objects must stay
             // as they were.
             LocalVault other(storage_,
                              support::crypto::base64_encode(support::crypto::random_bytes(32)), 4);
             vault::SegmentWriter writer = other.receive_blob();
             feed(writer, large);
             writer.seal(true);
             other.store_received("b", writer);
         }},
    };
    // The cases share one vault, and each is compared with the same first state, so anything a
    // case left behind would also fail those after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_ANY_THROW(c.run());
        EXPECT_EQ(vault_state(), before);
        EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "first version");
    }
}

TEST_F(LocalVaultTest, StagingFilesOfAKilledStoreAreSweptBeforeTheNextStore) {
    LocalVault vault = open();
    vault.store_blob("b", incoming("kept"), false);
    // What a process killed mid-transfer leaves, beside files of other names.
    write_bytes(vault.vault_dir() / "qvix-incoming-0123456789abcdef.part", "partial");
    // Two near misses: another prefix, and the staging prefix without the ".part" ending. Both
    // must survive.
    write_bytes(vault.vault_dir() / "qvix-index-0123456789abcdef.enc", "other");
    write_bytes(vault.vault_dir() / "qvix-incoming-notes", "other");
    vault::SegmentWriter writer = vault.receive_blob();
    // Listed before anything is fed. The ".part" file is gone although it was written a moment
    // ago, so the sweep does not wait for a certain age; nor does the new writer have a file of
    // its own yet.
    EXPECT_EQ(names_in(vault.vault_dir()),
              (std::vector<std::string>{"index.db", "index.db-shm", "index.db-wal", "objects",
                                        "qvix-incoming-notes", "qvix-index-0123456789abcdef.enc",
                                        "vault-id"}));
    feed(writer, "suivant");
    writer.seal(false);
    vault.store_received("c", writer);
    EXPECT_EQ(read_bytes(vault.materialize_blob("c").path), "suivant");
    EXPECT_EQ(read_bytes(vault.materialize_blob("b").path), "kept");
}

}  // namespace

namespace {

TEST_F(LocalVaultTest, ReadersOnAnotherThreadSeeEveryConfirmedBlobWhileOneWrites) {
    // The "base-" blobs are never deleted, so the reader can demand them at any moment, while the
    // "gone-" ones are removed during the test and may or may not be there.
    for (int i = 0; i < 20; ++i) {
        open().store_blob("base-" + std::to_string(i), incoming("base " + std::to_string(i)),
                          false);
        open().store_blob("gone-" + std::to_string(i), incoming("gone"), false);
    }
    constexpr int STORES = 60;
    // Counts the stores that have returned: a value of n promises that new-0 to new-(n - 1) are in
    // the vault.
    std::atomic<int> confirmed{0};
    std::atomic<bool> done{false};
    std::mutex errors_lock;
    std::vector<std::string> errors;
    // Both threads report through this, hence the lock. The writer thread collects text instead of
    // using test assertions itself.
    auto note = [&](const std::string& error) {
        std::lock_guard<std::mutex> lock(errors_lock);
        errors.push_back(error);
    };

    // The writer: the agent's one thread, storing new blobs and deleting others.
    std::thread writer([&] {
        // An exception that left the thread's function would end the whole process, so it is
        // recorded instead.
        try {
            for (int i = 0; i < STORES; ++i) {
                open().store_blob("new-" + std::to_string(i), incoming("new " + std::to_string(i)),
                                  i % 10 == 0);
                // Raised only after the store has returned and before the delete, so the reader
                // never expects a blob that is still being written.
                confirmed.store(i + 1);
                if (i < 20)
                    open().delete_blob("gone-" + std::to_string(i));
            }
        } catch (const std::exception& error) {
            note(std::string("writer: ") + error.what());
        }
        // Outside the try block, so that the reader's loop ends even when the writer stopped on an
        // error.
        done.store(true);
    });
    // A reader with its own vault per look, as a dashboard page would open one.
    int looks = 0;
    // The second condition guarantees at least one look if the writer finishes before the loop
    // begins.
    while (!done.load() || looks == 0) {
        ++looks;
        try {
            // Must be read before the vault is opened. Every blob counted here was then stored
            // before the reader existed, so not finding one is a real error and not a matter of
            // timing.
            const int seen = confirmed.load();
            LocalVault reader = open();
            const std::string base = "base-" + std::to_string(looks % 20);
            if (read_bytes(reader.materialize_blob(base).path) !=
                "base " + std::to_string(looks % 20))
                note("wrong content for " + base);
            for (int j = 0; j < seen; ++j)
                if (!reader.has_blob("new-" + std::to_string(j)))
                    note("confirmed blob missing: new-" + std::to_string(j));
            reader.has_blob("gone-" + std::to_string(looks % 20));  // there or not, no error
        } catch (const std::exception& error) {
            note(std::string("reader: ") + error.what());
        }
    }
    // After the join no other thread touches `errors`, so it is read below without the lock.
    writer.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
    for (int j = 0; j < STORES; ++j)
        EXPECT_TRUE(open().has_blob("new-" + std::to_string(j)));
}

}  // namespace

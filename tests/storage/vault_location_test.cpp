// The node's record of where its vault lives, and the use rule that reads it: a root the record
// names is the vault's, so when it shows no vault or another vault (its disk away, a mount point
// left empty, another disk mounted instead) nothing is created or written there, until the
// vault with the recorded id is back. A place named anew is made a vault as before, and the
// record follows it. The record survives a restart: each "restart" below is a new book read
// from the same file, with nothing of the run before in memory.
#include "storage/vault_location.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "storage/storage_root.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"
#include "vault/vault_identity.hpp"

namespace tunnel_client::storage_roots {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr const char* kRecordedId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

TEST(VaultLocationRecord, ReadsBackWhatItWritesAndNothingElse) {
    const VaultLocation location{"/mnt/disque/quarvix", kRecordedId};
    EXPECT_EQ(vault_location_text(location),
              std::string("{\"storage_root\":\"/mnt/disque/quarvix\",\"vault_id\":\"") +
                  kRecordedId + "\"}\n");
    EXPECT_EQ(parse_vault_location(vault_location_text(location)), location);
    EXPECT_EQ(parse_vault_location(vault_location_text({"/mnt/Mon Disque/é", "x"})),
              (VaultLocation{"/mnt/Mon Disque/é", "x"}));

    for (const char* text : {
             "",
             "pas du json",
             "[]",
             "\"/mnt/disque\"",
             "{\"storage_root\":\"/mnt/disque\"}",
             "{\"vault_id\":\"abc\"}",
             "{\"storage_root\":\"/mnt/disque\",\"vault_id\":\"\"}",
             "{\"storage_root\":\"\",\"vault_id\":\"abc\"}",
             "{\"storage_root\":\"relatif/stockage\",\"vault_id\":\"abc\"}",
             "{\"storage_root\":7,\"vault_id\":\"abc\"}",
         }) {
        EXPECT_EQ(parse_vault_location(text), std::nullopt) << text;
    }
}

// A machine in a folder: an install directory, a home, a temporary directory, a "disk" folder
// for storage roots, and the node's state folder where its record lives.
class VaultRecordRule : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = folder_.path();
        for (const char* folder : {"opt/quarvix", "home/owner", "tmp", "disque"}) {
            fs::create_directories(base_ / folder);
        }
        context_.install_dir = base_ / "opt/quarvix";
        context_.home_dirs = {base_ / "home/owner"};
        context_.temp_dir = base_ / "tmp";
        context_.system = current_context().system;
        context_.node_user = node_user();
        restart();
    }

    fs::path record_file() const {
        return base_ / "home/owner/.local/state/quarvix-server" /
               std::string(VAULT_LOCATION_FILENAME);
    }

    // A new process: a new book, read from the record file.
    void restart() {
        book_ = std::make_unique<VaultLocationBook>();
        book_->use_file(record_file());
        context_.vault_locations = book_.get();
    }

    RootInUse use(const fs::path& configured) { return open_root_for_use(configured, context_); }

    // The text of the StorageRootUnavailable that using `configured` throws, checked to be a
    // missing disk rather than a refusal; "<usable>" when it can be used.
    std::string unavailable(const fs::path& configured) {
        try {
            use(configured);
        } catch (const StorageRootUnavailable& error) {
            EXPECT_FALSE(error.refused()) << error.what();
            return error.what();
        }
        return "<usable>";
    }

    // A vault folder in `root`, with `id` as its id file (none when nullopt).
    static void put_vault(const fs::path& root, const std::optional<std::string>& id) {
        fs::create_directories(root / ".qvix-vault/objects");
        if (id) {
            write_bytes(root / ".qvix-vault/vault-id", *id + "\n");
        }
    }

    // Every entry below `dir`, as relative paths: to show that nothing was written.
    static std::vector<std::string> tree_of(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code missing;
        for (fs::recursive_directory_iterator it(dir, missing), end; !missing && it != end; ++it) {
            names.push_back(it->path().lexically_relative(dir).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TemporaryFolder folder_{"qvix-vault-record-"};
    fs::path base_;
    RootContext context_;
    std::unique_ptr<VaultLocationBook> book_;
};

TEST_F(VaultRecordRule, ARecordedRootWithoutItsVaultIsADiskAwayAndNothingIsMadeThere) {
    const fs::path mount_point = base_ / "disque";
    const fs::path root = mount_point / "quarvix";
    struct Layout {
        const char* what;
        std::function<void()> make;  // what stands at the root while the disk is away
        std::string text;            // a part of the message
    };
    const std::vector<Layout> layouts = {
        {"the root is missing, its parent (the mount point) is there", [] {},
         "Il contenait le coffre du nœud"},
        {"the root is an empty folder", [&] { fs::create_directory(root); },
         "Coffre introuvable dans le répertoire de stockage"},
        {"the root holds another vault", [&] { put_vault(root, std::string(kOtherId)); },
         std::string("identifiant ") + kOtherId + " au lieu de " + kRecordedId},
        {"the root holds a vault without an id", [&] { put_vault(root, std::nullopt); },
         std::string("identifiant absent au lieu de ") + kRecordedId},
    };
    for (const Layout& layout : layouts) {
        fs::remove_all(root);
        fs::remove(record_file());
        restart();
        // An earlier run recorded the vault at this root.
        book_->record({root, kRecordedId});
        ASSERT_EQ(read_bytes(record_file()), vault_location_text({root, kRecordedId}));
        restart();

        layout.make();
        const std::vector<std::string> before = tree_of(mount_point);
        for (int use_count = 0; use_count < 2; ++use_count) {
            const std::string text = unavailable(root);
            EXPECT_EQ(text.rfind("Répertoire de stockage introuvable : " + root.string(), 0), 0u)
                << layout.what << ": " << text;
            EXPECT_NE(text.find(layout.text), std::string::npos) << layout.what << ": " << text;
        }
        EXPECT_EQ(tree_of(mount_point), before) << layout.what << ": something was written";
        EXPECT_EQ(book_->recorded(), (VaultLocation{root, kRecordedId})) << layout.what;
        EXPECT_EQ(read_bytes(record_file()), vault_location_text({root, kRecordedId}))
            << layout.what;

        // The disk is back: the vault with the recorded id is usable at once.
        fs::remove_all(root);
        put_vault(root, std::string(kRecordedId));
        EXPECT_TRUE(use(root).holds_vault) << layout.what;
    }
}

TEST_F(VaultRecordRule, AVaultMadeByTheNodeIsRecordedAndRecognisedAfterARestart) {
    const fs::path root = base_ / "disque/quarvix";
    EXPECT_FALSE(use(root).holds_vault);  // a new place: made as before
    EXPECT_EQ(book_->recorded(), std::nullopt);
    // The first store makes the vault, which carries its id from the start.
    vault::LocalVault made(root, support::crypto::base64_encode(support::crypto::random_bytes(32)),
                           4, vault::VaultFolders::create_in_root);
    const std::string id = *vault::read_vault_id(root / ".qvix-vault");
    EXPECT_TRUE(use(root).holds_vault);
    EXPECT_EQ(book_->recorded(), (VaultLocation{root, id}));
    EXPECT_TRUE(test_support::is_owner_only(record_file()));
    EXPECT_TRUE(test_support::is_owner_only(record_file().parent_path()));

    // The node restarts while the disk is away: the empty folder left there is no new root.
    fs::rename(root, base_ / "ailleurs");
    restart();
    EXPECT_NE(unavailable(root).find("Il contenait le coffre du nœud"), std::string::npos);
    EXPECT_FALSE(fs::exists(root));
    fs::rename(base_ / "ailleurs", root);
    EXPECT_TRUE(use(root).holds_vault);
}

TEST_F(VaultRecordRule, AnOlderVaultGetsAnIdTheFirstTimeItIsSeen) {
    const fs::path root = base_ / "disque/quarvix";
    put_vault(root, std::nullopt);
    EXPECT_TRUE(use(root).holds_vault);
    const std::optional<std::string> id = vault::read_vault_id(root / ".qvix-vault");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(book_->recorded(), (VaultLocation{root, *id}));

    restart();
    EXPECT_TRUE(use(root).holds_vault);
    EXPECT_EQ(vault::read_vault_id(root / ".qvix-vault"), id) << "the id is written once";
    fs::remove_all(root / ".qvix-vault");
    EXPECT_NE(unavailable(root).find("Coffre introuvable"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / ".qvix-vault"));
}

TEST_F(VaultRecordRule, APlaceNamedAnewIsMadeAVaultAndTheRecordFollowsIt) {
    const fs::path old_root = base_ / "disque/quarvix";
    put_vault(old_root, std::string(kRecordedId));
    EXPECT_TRUE(use(old_root).holds_vault);
    EXPECT_EQ(book_->recorded(), (VaultLocation{old_root, kRecordedId}));
    restart();

    // The owner names another, empty folder: it is made as before, and holds no vault yet.
    const fs::path new_root = base_ / "disque/nouveau";
    EXPECT_FALSE(use(new_root).holds_vault);
    EXPECT_TRUE(fs::is_directory(new_root));
    EXPECT_EQ(book_->recorded(), (VaultLocation{old_root, kRecordedId}));
    vault::LocalVault made(new_root,
                           support::crypto::base64_encode(support::crypto::random_bytes(32)), 4,
                           vault::VaultFolders::create_in_root);
    const std::string new_id = *vault::read_vault_id(new_root / ".qvix-vault");
    EXPECT_TRUE(use(new_root).holds_vault);
    EXPECT_EQ(book_->recorded(), (VaultLocation{new_root, new_id}));

    // A folder named anew that already holds a vault of its own is taken with that vault.
    put_vault(base_ / "disque/troisieme", std::string(kOtherId));
    EXPECT_TRUE(use(base_ / "disque/troisieme").holds_vault);
    restart();
    EXPECT_EQ(book_->recorded(), (VaultLocation{base_ / "disque/troisieme", kOtherId}));
}

TEST_F(VaultRecordRule, AnUnreadableOrUnwritableRecordNeverStopsTheNode) {
    const fs::path root = base_ / "disque/quarvix";
    put_vault(root, std::string(kRecordedId));

    // A damaged record counts as none, and is written again once the vault is seen; what a
    // writer killed before its rename left is swept at the next start.
    fs::create_directories(record_file().parent_path());
    const fs::path left = record_file().parent_path() / "qvix-vault-location-0123abcd.tmp";
    write_bytes(left, "{\"storage_root\":\"/ailleurs\"");
    fs::last_write_time(left, fs::last_write_time(left) - std::chrono::hours(1));
    write_bytes(record_file(), "{\"storage_root\":");
    restart();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(book_->recorded(), std::nullopt);
    EXPECT_TRUE(use(root).holds_vault);
    EXPECT_EQ(read_bytes(record_file()), vault_location_text({root, kRecordedId}));

    // A state folder that cannot be written: the record lives in memory for the run, and the
    // write is tried again once it can be made.
    fs::remove_all(record_file().parent_path());
    write_bytes(record_file().parent_path(), "un fichier à la place du dossier");
    restart();
    EXPECT_TRUE(use(root).holds_vault);
    EXPECT_EQ(book_->recorded(), (VaultLocation{root, kRecordedId}));
    fs::remove(record_file().parent_path());
    EXPECT_TRUE(use(root).holds_vault);
    EXPECT_EQ(read_bytes(record_file()), vault_location_text({root, kRecordedId}));
}

}  // namespace
}  // namespace tunnel_client::storage_roots

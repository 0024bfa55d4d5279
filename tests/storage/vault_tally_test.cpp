// The vault tally: the vault's figures from the index's running totals, never from a walk of
// the disk, and the orphans of the audit's last complete census, apart and never as held.
#include "storage/vault_tally.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/crypto.hpp"
#include "vault/local_vault.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MIB = 1048576;

void write_file(const fs::path& path, std::uint64_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

class VaultTallyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_vault_tally();
        root_ = fs::temp_directory_path() / ("qvix-tally-" + support::crypto::random_hex(6));
        key_ = support::crypto::base64_encode(support::crypto::random_bytes(32));
        // One blob of two segments (4 MiB and 1 MiB), and a file no record names.
        vault::LocalVault vault = open();
        const fs::path incoming = root_ / "incoming.blob";
        write_file(incoming, 5 * MIB, 'b');
        vault.store_blob("b", incoming, true);
        orphan_ = vault.objects_dir() / "0f" / "0f" / "0f0f0000000000000000000000000000.bin";
        write_file(orphan_, 3000, 'o');
    }
    void TearDown() override {
        forget_vault_tally();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    vault::LocalVault open() { return vault::LocalVault(root_, key_, 4); }

    VaultFiguresReader index_reader() {
        return [this]() -> std::optional<VaultFigures> {
            vault::LocalVault vault = open();
            return VaultFigures{vault.totals(), vault.named_objects()};
        };
    }

    fs::path root_;
    std::string key_;
    fs::path orphan_;
};

TEST_F(VaultTallyTest, FiguresAreTheIndexsTotalsWhateverLiesOnTheDisk) {
    refresh_vault_tally(root_, 100.0, index_reader());
    VaultTally tally = vault_tally();
    EXPECT_TRUE(tally.known);
    EXPECT_EQ(tally.blobs, 1u);
    EXPECT_EQ(tally.objects, 2u) << "the two segments the record names";
    EXPECT_EQ(tally.bytes, 5 * MIB);
    EXPECT_EQ(tally.measured_at, 100.0);
    EXPECT_FALSE(tally.orphans_known) << "no census yet";

    // Files put in objects/ by hand change nothing: the figures never come from a walk.
    write_file(orphan_.parent_path() / "0f0f1111111111111111111111111111.bin", 5 * MIB, 'x');
    refresh_vault_tally(root_, 101.0, index_reader());
    tally = vault_tally();
    EXPECT_EQ(tally.objects, 2u);
    EXPECT_EQ(tally.bytes, 5 * MIB);

    // A delete is in the next figures at once (the totals change in its own transaction).
    open().delete_blob("b");
    refresh_vault_tally(root_, 102.0, index_reader());
    tally = vault_tally();
    EXPECT_EQ(tally.blobs, 0u);
    EXPECT_EQ(tally.objects, 0u);
    EXPECT_EQ(tally.bytes, 0u);
    EXPECT_TRUE(fs::exists(orphan_)) << "nothing here removes a file";
}

TEST_F(VaultTallyTest, UnreadableFiguresStayForTheSameRootAndAreUnknownForAnother) {
    const VaultFiguresReader cannot_read = []() -> std::optional<VaultFigures> {
        return std::nullopt;  // no vault key yet, an unreadable index
    };
    refresh_vault_tally(root_, 100.0, cannot_read);
    EXPECT_FALSE(vault_tally().known);
    refresh_vault_tally(root_, 100.0, index_reader());
    refresh_vault_tally(root_, 200.0, cannot_read);
    EXPECT_TRUE(vault_tally().known);
    EXPECT_EQ(vault_tally().measured_at, 100.0) << "the last figures read, with their time";
    refresh_vault_tally(root_ / "autre", 300.0, cannot_read);
    EXPECT_FALSE(vault_tally().known) << "figures of another root say nothing of this one";
}

TEST_F(VaultTallyTest, TheOrphansAreTheLastCompleteCensusOfTheSameRoot) {
    refresh_vault_tally(root_, 100.0, index_reader());
    record_orphan_census(root_, vault::OrphanObjects{1, 3000}, 150.0);
    VaultTally tally = vault_tally();
    EXPECT_TRUE(tally.orphans_known);
    EXPECT_EQ(tally.orphan_objects, 1u);
    EXPECT_EQ(tally.orphan_bytes, 3000u);
    EXPECT_EQ(tally.orphans_counted_at, 150.0);
    EXPECT_EQ(tally.objects, 2u) << "orphans are never counted as held";

    // Later passes keep the census until the next one.
    refresh_vault_tally(root_, 160.0, index_reader());
    EXPECT_EQ(vault_tally().orphan_objects, 1u);
    record_orphan_census(root_, vault::OrphanObjects{2, 3005}, 170.0);
    EXPECT_EQ(vault_tally().orphan_bytes, 3005u);

    // A census of another root is not this root's, either way round.
    record_orphan_census(root_ / "autre", vault::OrphanObjects{9, 9}, 180.0);
    EXPECT_FALSE(vault_tally().orphans_known);
    refresh_vault_tally(root_ / "autre", 190.0, index_reader());
    EXPECT_TRUE(vault_tally().orphans_known);
    EXPECT_EQ(vault_tally().orphan_objects, 9u);
    refresh_vault_tally(root_, 200.0, index_reader());
    EXPECT_FALSE(vault_tally().orphans_known);
}

}  // namespace
}  // namespace tunnel_client

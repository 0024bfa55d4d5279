// The vault tally: what the vault's object files hold, with the files that no blob names
// counted apart once the vault can tell them, and never as held.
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

    OrphanCounter vault_counter() {
        return [this]() -> std::optional<vault::OrphanObjects> { return open().orphan_objects(); };
    }

    fs::path root_;
    std::string key_;
    fs::path orphan_;
};

TEST_F(VaultTallyTest, OrphansAreCountedApartAndNotAsHeld) {
    const VaultTally tally = measure_vault_objects(root_, 100.0, vault_counter());
    EXPECT_TRUE(tally.known);
    EXPECT_TRUE(tally.orphans_known);
    EXPECT_EQ(tally.objects, 2u);
    EXPECT_EQ(tally.bytes, 5 * MIB);
    EXPECT_EQ(tally.orphan_objects, 1u);
    EXPECT_EQ(tally.orphan_bytes, 3000u);
    EXPECT_TRUE(fs::exists(orphan_)) << "counting removes nothing";
}

TEST_F(VaultTallyTest, UntilTheVaultCanTellThemEveryFileCountsAsHeld) {
    const OrphanCounter cannot_tell = []() -> std::optional<vault::OrphanObjects> {
        return std::nullopt;  // no vault key yet
    };
    for (const OrphanCounter& counter : {OrphanCounter{}, cannot_tell}) {
        const VaultTally tally = measure_vault_objects(root_, 100.0, counter);
        EXPECT_FALSE(tally.orphans_known);
        EXPECT_EQ(tally.objects, 3u);
        EXPECT_EQ(tally.bytes, 5 * MIB + 3000);
        EXPECT_EQ(tally.orphan_objects, 0u);
    }
}

// The vault finishes its intent log when it counts: a file it removes then is not in the walk.
TEST_F(VaultTallyTest, TheCountComesBeforeTheWalk) {
    const fs::path leftover = root_ / ".qvix-vault" / "objects" / "1e" / "1e" / "left.bin";
    write_file(leftover, 777, 'l');
    const OrphanCounter finishing = [&]() -> std::optional<vault::OrphanObjects> {
        fs::remove(leftover);
        return open().orphan_objects();
    };
    const VaultTally tally = measure_vault_objects(root_, 100.0, finishing);
    EXPECT_EQ(tally.objects, 2u);
    EXPECT_EQ(tally.bytes, 5 * MIB);
    EXPECT_EQ(tally.orphan_objects, 1u);
}

TEST_F(VaultTallyTest, TheLastMeasureKeepsTheOrphansForReaders) {
    forget_vault_tally();
    refresh_vault_tally(root_, 1000.0, vault_counter());
    VaultTally last = vault_tally();
    EXPECT_TRUE(last.orphans_known);
    EXPECT_EQ(last.orphan_bytes, 3000u);
    // Within TALLY_MAX_AGE_SECONDS nothing is counted again.
    write_file(orphan_.parent_path() / "0f0f1111111111111111111111111111.bin", 5, 'x');
    refresh_vault_tally(root_, 1000.0 + TALLY_MAX_AGE_SECONDS - 1, vault_counter());
    EXPECT_EQ(vault_tally().orphan_objects, 1u);
    refresh_vault_tally(root_, 1000.0 + TALLY_MAX_AGE_SECONDS, vault_counter());
    last = vault_tally();
    EXPECT_EQ(last.orphan_objects, 2u);
    EXPECT_EQ(last.orphan_bytes, 3005u);
    EXPECT_EQ(last.objects, 2u);
}

}  // namespace
}  // namespace tunnel_client

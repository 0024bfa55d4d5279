// What the storage card says of the vault: how much of the storage limit it holds, read from
// the vault index's running totals (objects no record names are not counted), and nothing
// while the index cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dashboard/dashboard_fixture.hpp"
#include "server_config_web/page_format.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"

namespace server_config_web {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t GIB = 1073741824;

TEST(VaultHolding, TheLineGivesTheBytesHeldInGigabytesAgainstTheLimit) {
    struct Case {
        std::uint64_t held;
        Json limit_gb;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0, 5, "Coffre : 0.0 Go sur 5 Go autorisés"},
        {1288490189, 5, "Coffre : 1.2 Go sur 5 Go autorisés"},  // 1.2 GiB
        {11 * 1048576, 5, "Coffre : 0.01 Go sur 5 Go autorisés"},
        {6 * GIB, 5, "Coffre : 6.0 Go sur 5 Go autorisés"},  // held under a limit since lowered
        {GIB / 2, 465, "Coffre : 0.5 Go sur 465 Go autorisés"},
        {GIB, nullptr, ""},
        {GIB, "beaucoup", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vault_holding(c.held, &c.limit_gb), c.line) << c.held;
    }
    EXPECT_EQ(vault_holding(GIB, nullptr), "");
}

class VaultHoldingPage : public testing::DashboardFixture {
  protected:
    fs::path storage_root() const { return work_dir_ / "stockage"; }

    static std::string key() { return support::crypto::base64_encode(std::string(32, '\x6b')); }

    std::string overview() {
        const auto page = get("/");
        EXPECT_EQ(page.status, 200);
        return page.body;
    }
};

TEST_F(VaultHoldingPage, TheStorageCardShowsWhatTheVaultIndexHolds) {
    // A vault holding one blob of 11 MiB (0.01 GiB), and an object file that no record names.
    {
        vault::LocalVault vault(storage_root(), key(), 32);
        const fs::path incoming = work_dir_ / "incoming.blob";
        std::ofstream(incoming, std::ios::binary) << std::string(11 * 1048576, 'v');
        vault.store_blob("b10b0001", incoming, false);
        const fs::path orphan = vault.objects_dir() / "ab" / "cd" / "orphan.bin";
        fs::create_directories(orphan.parent_path());
        std::ofstream(orphan, std::ios::binary) << std::string(11 * 1048576, 'o');
    }

    // Before the platform sent the vault key, the index cannot be read: no line.
    EXPECT_THAT(overview(), Not(HasSubstr("Coffre :")));

    client().vault_key_b64.set(key());
    EXPECT_THAT(overview(), HasSubstr("Coffre : 0.01 Go sur "));

    {
        vault::LocalVault vault(storage_root(), key(), 32);
        vault.delete_blob("b10b0001");
    }
    EXPECT_THAT(overview(), HasSubstr("Coffre : 0.0 Go sur "));
}

}  // namespace
}  // namespace server_config_web

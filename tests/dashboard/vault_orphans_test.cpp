// What the owner is told of the vault's object files that no blob names: a line on the storage
// card and two gauges in /metrics, from the agent's last count, only once the vault could
// count them; those files are never counted as held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/dashboard_fixture.hpp"
#include "server_config_web/page_format.hpp"
#include "storage/vault_tally.hpp"
#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"

namespace server_config_web {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMeaning =
    " — fichiers du coffre qu'aucun blob ne nomme ; rien n'est supprimé sans vous.";

TEST(VaultOrphans, TheLineSaysHowManyAndHowMuchOnlyWhenThereAreAny) {
    struct Case {
        std::uint64_t objects;
        std::uint64_t bytes;
        std::string figures;  // empty: no line
    };
    const std::vector<Case> cases = {
        {0, 0, ""},
        {3, 28311552, "3 (28,3 Mo)"},  // three 9 MiB blobs
        {1, 0, "1 (0 octet)"},
        {1, 1, "1 (1 octet)"},
        {2, 999, "2 (999 octets)"},
        {1, 1000, "1 (1,0 ko)"},
        {1, 999949, "1 (999,9 ko)"},
        {1, 999950, "1 (1,0 Mo)"},  // never "1000,0 ko"
        {4, 1500000000, "4 (1,5 Go)"},
    };
    for (const Case& c : cases) {
        const std::string expected =
            c.figures.empty() ? "" : "Objets orphelins : " + c.figures + kMeaning;
        EXPECT_EQ(vault_orphans(c.objects, c.bytes), expected) << c.bytes;
    }
}

class VaultOrphansPage : public testing::DashboardFixture {
  protected:
    void TearDown() override {
        tunnel_client::forget_vault_tally();
        DashboardFixture::TearDown();
    }

    fs::path storage_root() const { return work_dir_ / "stockage"; }
    static std::string key() { return support::crypto::base64_encode(std::string(32, '\x4f')); }

    // A vault holding one blob of 2000 bytes, and an object file of 3000 bytes that no
    // record names, as an older version could leave after a kill.
    void make_vault_with_an_orphan() {
        vault::LocalVault vault(storage_root(), key(), 32);
        const fs::path incoming = work_dir_ / "incoming.blob";
        std::ofstream(incoming, std::ios::binary) << std::string(2000, 'v');
        vault.store_blob("b10b0002", incoming, false);
        const fs::path orphan =
            vault.objects_dir() / "ab" / "cd" / "abcd0000000000000000000000000000.bin";
        fs::create_directories(orphan.parent_path());
        std::ofstream(orphan, std::ios::binary) << std::string(3000, 'o');
    }

    // The tally as the node keeps it: the index's totals read by the agent's pass, and the
    // orphans of the audit's last complete census; neither without the vault key.
    void measure(bool with_vault_key) {
        tunnel_client::forget_vault_tally();
        tunnel_client::VaultFiguresReader reader;
        if (with_vault_key) {
            reader = [this]() -> std::optional<tunnel_client::VaultFigures> {
                vault::LocalVault vault(storage_root(), key(), 32);
                return tunnel_client::VaultFigures{vault.totals(), vault.named_objects()};
            };
        }
        tunnel_client::refresh_vault_tally(storage_root(), support::unix_now(), reader);
        if (with_vault_key) {
            tunnel_client::record_orphan_census(
                storage_root(), vault::LocalVault(storage_root(), key(), 32).orphan_objects(),
                support::unix_now());
        }
    }

    std::string body_of(const std::string& path) {
        const auto answer = get(path);
        EXPECT_EQ(answer.status, 200) << path;
        return answer.body;
    }
};

TEST_F(VaultOrphansPage, TheCardAndTheMetricsShowOrphansApartOnceTheVaultCountedThem) {
    make_vault_with_an_orphan();

    measure(false);  // no vault key yet: the index cannot be read
    EXPECT_THAT(body_of("/"), Not(HasSubstr("Objets orphelins")));
    std::string metrics = body_of("/metrics");
    EXPECT_THAT(metrics, Not(HasSubstr("quarvix_vault_objects")));
    EXPECT_THAT(metrics, Not(HasSubstr("quarvix_vault_orphan")));

    measure(true);
    EXPECT_THAT(body_of("/"),
                HasSubstr("<div class=\"small text-warning-emphasis mt-1\">Objets orphelins : 1 "
                          "(3,0 ko) — fichiers du coffre qu&#39;aucun blob ne nomme ; rien "
                          "n&#39;est supprimé sans vous.</div>"));
    metrics = body_of("/metrics");
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_vault_objects 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_vault_bytes 2000\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_vault_orphan_objects 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_vault_orphan_bytes 3000\n"));
    EXPECT_TRUE(fs::exists(storage_root() / ".qvix-vault" / "objects" / "ab" / "cd" /
                           "abcd0000000000000000000000000000.bin"));
}

TEST_F(VaultOrphansPage, NoLineWhileNothingIsOrphanedButTheGaugesSayZero) {
    {
        vault::LocalVault vault(storage_root(), key(), 32);
        const fs::path incoming = work_dir_ / "incoming.blob";
        std::ofstream(incoming, std::ios::binary) << std::string(2000, 'v');
        vault.store_blob("b10b0003", incoming, false);
    }
    measure(true);
    EXPECT_THAT(body_of("/"), Not(HasSubstr("Objets orphelins")));
    const std::string metrics = body_of("/metrics");
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_vault_orphan_objects 0\n"));
    EXPECT_THAT(metrics, HasSubstr("\nquarvix_vault_orphan_bytes 0\n"));
}

}  // namespace
}  // namespace server_config_web

// The agent and the vault a kill left: once a restarted node holds the vault key again, it
// finishes what the vault's intent log names (an object of a store cut short goes), and the
// background audit's census tells the object files that nothing names apart from what is held,
// removing none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent_fixture.hpp"
#include "common/vault_records.hpp"
#include "storage/vault_tally.hpp"
#include "vault/local_vault.hpp"

namespace tunnel_client::testing {
namespace {

namespace fs = std::filesystem;

class VaultOrphansLoop : public AgentFixture {
  protected:
    void customise_settings(Settings& values) override {
        values.TASK_POLL_IDLE_SECONDS = 0.02;
        values.TASK_POLL_BUSY_SECONDS = 0.02;
        // A pass of the audit, and its census, in a fraction of a second.
        values.AUDIT_PERIOD_DAYS = 0.2 / 86400.0;
    }
    void TearDown() override {
        client_.reset();
        forget_vault_tally();
        AgentFixture::TearDown();
    }
};

void write_file(const fs::path& path, std::size_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

TEST_F(VaultOrphansLoop, ARestartedNodeFinishesTheVaultsLogThenCountsOrphansApart) {
    forget_vault_tally();
    client().start();
    ASSERT_TRUE(eventually([&] { return !client().vault_key_b64.get().empty(); }));
    const std::string key = client().vault_key_b64.get();
    client_.reset();  // the node stops

    // What a node killed in the middle of a store leaves, beside a blob it holds and a file an
    // older version left that nothing names.
    const fs::path root = work_dir_ / "stockage";
    fs::path leftover;
    fs::path orphan;
    {
        vault::LocalVault vault(root, key, 32);
        const fs::path incoming = work_dir_ / "incoming.blob";
        write_file(incoming, 4000, 'g');
        vault.store_blob("garde", incoming, false);
        leftover = vault.objects_dir() / "5e" / "5e" / "5e5e0000000000000000000000000000.bin";
        write_file(leftover, 700, 'l');
        vault::SealedIndex::open(vault.index_path(), test_support::raw_vault_key(key))
            ->log_objects_to_place(
                "coupe", {".qvix-vault/objects/5e/5e/5e5e0000000000000000000000000000.bin"});
        orphan = vault.objects_dir() / "0d" / "0d" / "0d0d0000000000000000000000000000.bin";
        write_file(orphan, 3000, 'o');
    }

    // The node starts again: once the platform has given the key back, the log is finished,
    // with no task.
    forget_vault_tally();
    client().start();
    ASSERT_TRUE(eventually([&] { return !fs::exists(leftover); }))
        << "the log's leftover is finished at start";

    // The audit's census tells the file nothing names apart, and removes nothing.
    ASSERT_TRUE(eventually([&] {
        const VaultTally seen = vault_tally();
        return seen.orphans_known && seen.known && seen.orphan_bytes == 3000;
    }));
    const VaultTally tally = vault_tally();
    EXPECT_TRUE(fs::exists(orphan)) << "a file nothing names is never removed";
    EXPECT_EQ(tally.objects, 1u);
    EXPECT_EQ(tally.bytes, 4000u);
    EXPECT_EQ(tally.orphan_objects, 1u);
    EXPECT_EQ(tally.orphan_bytes, 3000u);
    EXPECT_TRUE(vault::LocalVault(root, key, 32).has_blob("garde"));
}

}  // namespace
}  // namespace tunnel_client::testing

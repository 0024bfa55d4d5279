// What one pass of the agent costs in file-system calls does not grow with the vault: the
// same calls with 10 objects and with 10 000, counted over the whole process (every thread,
// the C++ library and SQLite included) between the ends of two passes. Each pass moves the
// node's clock on by more than ten minutes, so that anything done on a timer (the profile, the
// heartbeat, the history sample, a count of the vault) happens in every pass counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/vault_records.hpp"
#include "integration/agent_fixture.hpp"
#include "pass_cost/fs_call_counter.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"

namespace tunnel_client::testing {
namespace {

namespace fs = std::filesystem;
using pass_cost::FsCalls;

constexpr double kClockStepPerPass = 700.0;  // more than any timer of the pass
constexpr std::size_t kPassesCounted = 4;

class PassCost : public AgentFixture {
  protected:
    void customise_settings(Settings& values) override {
        values.TASK_POLL_IDLE_SECONDS = 0.02;
        values.TASK_POLL_BUSY_SECONDS = 0.02;
        values.AUDIT_PERIOD_DAYS = 0.0;  // the audit has a thread of its own: the pass alone
    }
    void customise_client(TunnelClient::Options& options) override {
        // The agent says it is alive at the end of each pass and as its transfers move; a
        // pass is told by the platform's count of task polls, one in each.
        options.service.alive = [this] {
            const FsCalls calls = pass_cost::fs_calls_so_far();
            const int polls = sim_->model().stats().task_polls;
            std::lock_guard<std::mutex> guard(lock_);
            if (polls == last_polls_) {
                return;
            }
            last_polls_ = polls;
            pass_ends_.push_back(calls);
            clock_.advance(kClockStepPerPass);
        };
    }

    fs::path storage_root() const { return work_dir_ / "stockage"; }

    // Fills the vault with `count` single-object blobs: records put through the index's own
    // code, files of 64 bytes in objects/.
    void fill_vault(const std::string& key, std::size_t count) {
        vault::LocalVault vault(storage_root(), key, 32);
        std::vector<std::pair<std::string, support::Json>> records;
        const std::string content(64, 'v');
        const std::string digest = support::crypto::sha256_hex(content);
        for (std::size_t i = vault.totals().blobs; i < count; ++i) {
            const std::string name = support::crypto::random_hex(16);
            const std::string relative = ".qvix-vault/objects/" + name.substr(0, 2) + "/" +
                                         name.substr(2, 2) + "/" + name + ".bin";
            const fs::path object = storage_root() / relative;
            fs::create_directories(object.parent_path());
            std::ofstream(object, std::ios::binary) << content;
            records.emplace_back("blob-" + std::to_string(i),
                                 support::Json{{"mode", "single"},
                                               {"paths", {relative}},
                                               {"checksums", {{relative, digest}}},
                                               {"size_bytes", content.size()}});
        }
        if (records.empty())
            return;
        if (!fs::exists(vault.index_path())) {
            // The first store makes the index.
            const fs::path incoming = work_dir_ / "premier.blob";
            std::ofstream(incoming, std::ios::binary) << content;
            vault.store_blob("blob-0", incoming, false);
            records.erase(records.begin());
        }
        vault::SealedIndex::open(vault.index_path(), test_support::raw_vault_key(key))
            ->put_all(records);
    }

    // The fewest calls of each kind over the counted passes of one run of the node.
    FsCalls one_pass() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            pass_ends_.clear();
        }
        client().start();
        // The first passes take the profile, the vault key and what a start does once.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(lock_);
            return pass_ends_.size() >= 3 + kPassesCounted;
        }));
        client_.reset();
        std::lock_guard<std::mutex> guard(lock_);
        FsCalls fewest{~0ULL, ~0ULL, ~0ULL};
        for (std::size_t i = pass_ends_.size() - kPassesCounted; i < pass_ends_.size(); ++i) {
            const FsCalls pass = pass_ends_[i] - pass_ends_[i - 1];
            fewest.opens = std::min(fewest.opens, pass.opens);
            fewest.stats = std::min(fewest.stats, pass.stats);
            fewest.directory_reads = std::min(fewest.directory_reads, pass.directory_reads);
        }
        return fewest;
    }

    std::mutex lock_;
    int last_polls_ = -1;
    std::vector<FsCalls> pass_ends_;
};

TEST_F(PassCost, APassMakesTheSameFileSystemCallsWithTenAndTenThousandObjects) {
    // A first run for the vault key the platform hands out.
    client().start();
    ASSERT_TRUE(eventually([&] { return !client().vault_key_b64.get().empty(); }));
    const std::string key = client().vault_key_b64.get();
    client_.reset();

    fill_vault(key, 10);
    const FsCalls small = one_pass();
    fill_vault(key, 10'000);
    ASSERT_EQ(vault::LocalVault(storage_root(), key, 32).totals().blobs, 10'000u);
    const FsCalls large = one_pass();


    EXPECT_GT(small.total(), 0u) << "the counter sees the pass";
    EXPECT_EQ(large.directory_reads, small.directory_reads);
    EXPECT_EQ(large.opens, small.opens);
    EXPECT_EQ(large.stats, small.stats);
}

}  // namespace
}  // namespace tunnel_client::testing

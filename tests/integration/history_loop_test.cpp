// The history as the agent loop keeps it: one sample per 5-minute slot of the agent's clock
// whatever the number of passes, the first one written sealed once the platform has sent the
// vault key, and the file read back by the next run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "agent_fixture.hpp"
#include "owner_insight/history_store.hpp"

namespace tunnel_client::testing {
namespace {

class HistoryLoop : public AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        file_ = work_dir_ / "state" / "history.bin";
        node_history().clear();
        node_history().use_file(file_);
    }
    void TearDown() override {
        AgentFixture::TearDown();
        node_history().use_file({});
        node_history().clear();
    }
    void customise_settings(Settings& values) override {
        values.TASK_POLL_IDLE_SECONDS = 0.02;
        values.TASK_POLL_BUSY_SECONDS = 0.02;
    }

    std::size_t fine_points() const { return node_history().rings().fine().size(); }

    std::filesystem::path file_;
};

TEST_F(HistoryLoop, OneSamplePerSlotSealedOnceTheKeyIsKnownAndReadBackByTheNextRun) {
    client().start();
    ASSERT_TRUE(eventually([&] { return fine_points() == 1 && std::filesystem::exists(file_); }));
    const HistorySample first = node_history().rings().fine().front();
    EXPECT_EQ(first.at, std::floor(clock_.now()));
    EXPECT_EQ(first.heartbeats_ok, 1.0) << "the pass's heartbeat precedes its sample";
    EXPECT_EQ(first.blobs, 0.0) << "no vault yet: nothing held";
    EXPECT_EQ(first.used_gb, 0.0);
    EXPECT_FALSE(std::isnan(first.free_gb));

    // Many passes in the same slot add nothing, and write nothing.
    const auto written_at = std::filesystem::last_write_time(file_);
    const std::size_t passes = sim_->requests_to("/api/servers/tasks/next").size();
    ASSERT_TRUE(eventually(
        [&] { return sim_->requests_to("/api/servers/tasks/next").size() >= passes + 5; }));
    EXPECT_EQ(fine_points(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(file_), written_at);

    clock_.advance(300);
    ASSERT_TRUE(eventually([&] { return fine_points() == 2; }));
    const std::string key = client().vault_key_b64.get();
    client().stop();
    client_.reset();

    // The next run reads the file back under the same key, before its own first point.
    HistoryStore next_run(file_);
    HistorySample later = first;
    later.at = first.at + 900;
    next_run.record(later, key);
    const HistoryRings rings = next_run.rings();
    ASSERT_EQ(rings.fine().size(), 3u);
    EXPECT_TRUE(rings.fine().front().same_as(first));
}

}  // namespace
}  // namespace tunnel_client::testing

// The agent loop on its own thread against the simulator: start-up order, heartbeat cadence,
// profile refresh, and a loop that survives errors. Passes are short (tens of milliseconds);
// the agent's clock is moved by hand, so no test waits for real heartbeat intervals.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_fixture.hpp"

namespace tunnel_client::testing {
namespace {

constexpr const char* kHeartbeat = "/api/servers/heartbeat";
constexpr const char* kProfile = "/api/servers/profile";
constexpr auto kWait = std::chrono::seconds(20);

class AgentLoop : public AgentFixture {
  protected:
    void customise_settings(Settings& values) override {
        values.TASK_POLL_IDLE_SECONDS = 0.02;
        values.TASK_POLL_BUSY_SECONDS = 0.02;
    }

    long long runtime_count(const char* key) { return load_runtime_state()[key].get<long long>(); }

    double due_in() { return client().next_heartbeat_due_at.load() - clock_.now(); }
};

TEST_F(AgentLoop, ReadsProfileThenJournalsStartThenHeartbeatsOnItsCadence) {
    save_node_config({{"pairing_code", "abc123"}});
    client().start();
    client().start();  // a second start while the thread runs starts nothing
    ASSERT_TRUE(sim_->wait_for_requests(kHeartbeat, 1, kWait));
    ASSERT_TRUE(eventually([&] { return client().last_heartbeat_at.get().has_value(); }));

    auto requests = sim_->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kProfile) << "the profile is read before anything else";
    EXPECT_EQ(requests[1].path, kHeartbeat);

    auto started = lines_with(
        "[INFO] [SYSTEM] Agent serveur de stockage démarré. Version 1.1.0, "
        "répertoire " +
        (work_dir_ / "stockage").string() + ".");
    EXPECT_EQ(started.size(), 1u) << "one agent thread only";

    // The first success is scheduled at the bootstrap interval: api_connected was still false
    // when its interval was computed, even though the node is now linked with a token.
    ASSERT_TRUE(eventually([&] { return due_in() > 0; }));
    EXPECT_GE(due_in(), 25.5);
    EXPECT_LE(due_in(), 34.5);
    EXPECT_EQ(load_runtime_state()["pairing_status"], "linked");

    // Nothing is due until the clock reaches the scheduled time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sim_->requests_to(kHeartbeat).size(), 1u);

    // Linked, provisioned and connected: the next one is scheduled at the configured interval.
    clock_.advance(35);
    ASSERT_TRUE(sim_->wait_for_requests(kHeartbeat, 2, kWait));
    ASSERT_TRUE(eventually([&] { return due_in() > 90; }));
    EXPECT_GE(due_in(), 102.0);
    EXPECT_LE(due_in(), 138.0);
}

TEST_F(AgentLoop, RefreshesTheProfileEvery300Seconds) {
    client().start();
    ASSERT_TRUE(sim_->wait_for_requests(kHeartbeat, 1, kWait));
    EXPECT_EQ(sim_->requests_to(kProfile).size(), 1u);
    ASSERT_TRUE(eventually([&] { return due_in() > 0; })) << "the next heartbeat is scheduled";

    clock_.advance(299);  // a heartbeat falls due, the profile does not
    ASSERT_TRUE(sim_->wait_for_requests(kHeartbeat, 2, kWait));
    EXPECT_EQ(sim_->requests_to(kProfile).size(), 1u);

    clock_.advance(1);
    ASSERT_TRUE(sim_->wait_for_requests(kProfile, 2, kWait));
}

class UnreachablePlatform : public AgentLoop {
  protected:
    void customise_settings(Settings& values) override {
        AgentLoop::customise_settings(values);
        values.DEFAULT_API_BASE_URL = "https://127.0.0.1:1";
    }
};

TEST_F(UnreachablePlatform, HeartbeatsEveryPassAndJournalsSparingly) {
    client().start();
    ASSERT_TRUE(eventually([&] { return runtime_count("heartbeat_failure_total") >= 7; }));
    client().stop();
    EXPECT_EQ(lines_with("[WARNING] [CONFIG] Profil distant indisponible au démarrage: ").size(),
              1u);
    // A repeated failure text is journalled at the 1st, 3rd and 5th failure only (the exact
    // rule is pinned by the heartbeat tests). A closed port normally fails with the same text
    // every time, but a loaded machine may word one attempt differently, which is journalled
    // as a new failure; so here: at least those three lines, and fewer lines than failures.
    const std::vector<std::string> lines = lines_with("[ERROR] [HEARTBEAT] Heartbeat en échec: ");
    EXPECT_GE(lines.size(), 3u);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(runtime_count("heartbeat_failure_total")));
    EXPECT_FALSE(client().api_connected.load());
}

TEST_F(AgentLoop, ErrorEscapingAPassIsJournalledOnceAndTheLoopGoesOn) {
    // A storage directory below a regular file cannot be created: every snapshot fails.
    std::ofstream(work_dir_ / "plain-file") << "x";
    save_node_config({{"storage_directory", (work_dir_ / "plain-file" / "stockage").string()}});
    client().start();
    ASSERT_TRUE(eventually([&] { return !lines_with("[ERROR] [SYSTEM] ").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let more passes fail alike
    EXPECT_EQ(lines_with("[ERROR] [SYSTEM] ").size(), 1u);
    EXPECT_TRUE(sim_->requests_to(kHeartbeat).empty());

    save_node_config({{"storage_directory", (work_dir_ / "stockage").string()}});
    EXPECT_TRUE(sim_->wait_for_requests(kHeartbeat, 1, kWait)) << "the loop survived";
}

TEST_F(AgentLoop, StopEndsTheLoopAfterItsPass) {
    client().start();
    ASSERT_TRUE(sim_->wait_for_requests(kHeartbeat, 1, kWait));
    client().stop();
    EXPECT_FALSE(client().running.load());
    client_.reset();  // joins the agent thread: the loop has ended
    size_t heartbeats = sim_->requests_to(kHeartbeat).size();
    clock_.advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_->requests_to(kHeartbeat).size(), heartbeats);
}

}  // namespace
}  // namespace tunnel_client::testing

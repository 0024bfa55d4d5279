// The real quarvix-server killed with SIGKILL at random moments while store, return and delete
// tasks flow, then started again: every blob whose store the platform saw confirmed is still
// there and intact (the platform checks each one returned at the end against the digest it
// recorded), and the node picks up work after every restart.
//
// QUARVIX_KILL_ROUNDS sets the number of kills (default 4; bench/kill_restart.sh asks for 50).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "platform_simulator.hpp"
#include "support/json_values.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-kill-test";

int kill_rounds() {
    const char* text = std::getenv("QUARVIX_KILL_ROUNDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 4;
}

using e2e::blob_content;

class KillRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        install_ = std::make_unique<e2e::NodeInstall>("/tmp/qvix-kill-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
    }

    void TearDown() override {
        stop_node(SIGKILL);
        install_.reset();
    }

    void start_node() {
        const std::vector<std::string> environment = {
            "QUARVIX_API_URL=" + sim_->base_url(),
            "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
            std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
            "QUARVIX_TASK_POLL_BUSY_SECONDS=1",
            "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
            // Blobs from 1 MiB on are cut into 4 MiB segments, so kills land inside
            // segmented stores too.
            "QUARVIX_SEGMENTATION_THRESHOLD_MB=1",
            "QUARVIX_SEGMENT_SIZE_MB=4",
            "TMPDIR=" + (root_ / "tmp").string(),
            "HOME=" + root_.string(),
            "PATH=/usr/bin:/bin",
        };
        node_ = std::make_unique<e2e::NodeProcess>(install_->program(), environment);
    }

    void stop_node(int signal) {
        if (node_)
            node_->stop(signal);
        node_.reset();
    }

    template <typename Condition>
    static bool wait_until(Condition condition) {
        return e2e::wait_until(condition, std::chrono::minutes(2));
    }

    std::size_t finished_tasks() const {
        return sim_->model().completed_tasks().size() + sim_->model().failed_tasks().size();
    }

    long long queue(const std::string& type, const std::string& blob_id) {
        return sim_->model().queue_task({{"type_operation", type}, {"identifiant_blob", blob_id}});
    }

    // Blob ids whose store the platform saw confirmed and whose delete it did not.
    std::set<std::string> confirmed_blobs() const {
        std::set<std::string> held;
        for (const Json& finished : sim_->model().completed_tasks()) {
            const std::string type = support::as_text(finished["task"]["type_operation"]);
            const std::string id = support::as_text(finished["task"]["identifiant_blob"]);
            if (type == "stocker_blob")
                held.insert(id);
            else if (type == "supprimer_blob")
                held.erase(id);
        }
        return held;
    }

    fs::path root_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
    std::unique_ptr<e2e::NodeProcess> node_;
};

TEST_F(KillRestart, ConfirmedBlobsSurviveKillsAtRandomMoments) {
    std::mt19937 random(20261216);
    std::uniform_int_distribution<std::size_t> size_of(1, 6 * 1024 * 1024);
    std::uniform_int_distribution<int> pause_ms(0, 1500);
    int next_blob = 0;
    // A delete killed part-way may have removed objects before its index was saved; the
    // platform asked for those blobs to go, so they are not checked at the end.
    std::set<std::string> delete_requested;
    // Each round: more work for the node, a start, a kill at a random moment once the node
    // has taken up work again.
    for (int round = 0; round < kill_rounds(); ++round) {
        for (int i = 0; i < 3; ++i) {
            const std::string blob_id = "blob-" + std::to_string(next_blob++);
            // Queued with its bytes: the node may poll between two calls.
            sim_->model().queue_task(
                {{"type_operation", "stocker_blob"}, {"identifiant_blob", blob_id}},
                blob_content(size_of(random), next_blob));
        }
        const std::set<std::string> held = confirmed_blobs();
        if (!held.empty()) {
            queue("recuperer_blob", *held.begin());
            if (round % 2 == 1) {
                queue("supprimer_blob", *held.rbegin());
                delete_requested.insert(*held.rbegin());
            }
        }

        const std::size_t finished_before = finished_tasks();
        start_node();
        ASSERT_TRUE(wait_until([&] { return finished_tasks() > finished_before; }))
            << "the node took up no work after restart " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        stop_node(SIGKILL);
    }

    // Last start: every blob the platform believes stored is returned and checked.
    std::set<std::string> held = confirmed_blobs();
    for (const std::string& blob_id : delete_requested)
        held.erase(blob_id);
    ASSERT_FALSE(held.empty());
    std::set<long long> final_returns;
    for (const std::string& blob_id : held)
        final_returns.insert(queue("recuperer_blob", blob_id));
    start_node();
    // Work still queued from the last round comes first; the returns follow. With many kills
    // that is a long queue: the wait fails only when the node stops finishing tasks.
    auto final_returns_done = [&] {
        std::size_t done = 0;
        for (const auto& finished : {sim_->model().completed_tasks(), sim_->model().failed_tasks()})
            for (const Json& task : finished)
                done += final_returns.count(task["task"]["id"].get<long long>());
        return done == final_returns.size();
    };
    while (!final_returns_done()) {
        const std::size_t finished = finished_tasks();
        ASSERT_TRUE(wait_until([&] { return final_returns_done() || finished_tasks() > finished; }))
            << "the node finished no task for two minutes";
    }
    stop_node(SIGTERM);

    std::set<std::string> returned_intact;
    for (const Json& upload : sim_->model().returned_blobs()) {
        if (upload["verdict"] == "ok")
            returned_intact.insert(support::as_text(upload["identifiant_blob"]));
        else
            ADD_FAILURE() << "returned altered: " << upload.dump();
    }
    for (const std::string& blob_id : held)
        EXPECT_TRUE(returned_intact.count(blob_id)) << blob_id << " was not returned intact";
    if (HasFailure()) {
        for (const Json& finished : sim_->model().completed_tasks())
            std::cerr << finished.dump().substr(0, 400) << "\n";
        for (const Json& upload : sim_->model().returned_blobs())
            std::cerr << upload.dump() << "\n";
    }
    EXPECT_TRUE(sim_->model().security_events().empty());
    for (const Json& failed : sim_->model().failed_tasks()) {
        if (held.count(support::as_text(failed["task"]["identifiant_blob"])))
            ADD_FAILURE() << "failed on a confirmed blob: " << failed.dump();
    }
}

}  // namespace

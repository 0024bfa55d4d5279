// The stage shared by the fault tests of the real node: an install with its platform simulator
// (NodeInstall), the node started with short task polls and a temporary folder of its own, and
// the checks every fault ends with. The node keeps running, its dashboard answers, its journal
// (read through the dashboard, as an owner reads it) says what happened, no temporary file is
// left, and every blob whose store the platform saw confirmed comes back intact when it is
// asked for. A GoogleTest fixture base, used by one test thread.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "integration/sim_answers.hpp"
#include "platform_simulator.hpp"
#include "support/json_values.hpp"

namespace e2e {

inline platform_sim::SimAnswer answer(int status, std::string content_type, std::string body) {
    return test_support::answer_of(status, std::move(content_type), std::move(body));
}

class FaultStage : public ::testing::Test {
  protected:
    static constexpr const char* kBootstrapToken = "bootstrap-token-for-fault-suite";

    void SetUp() override {
        install_ = std::make_unique<NodeInstall>("/tmp/qvix-faults-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
        api_url_ = sim_->base_url();
    }

    void TearDown() override {
        stop_node();
        install_.reset();
    }

    // Starts the node; `extra_environment` ("NAME=value") adds settings to the defaults.
    void start_node(const std::vector<std::string>& extra_environment = {}) {
        std::vector<std::string> environment = {
            "QUARVIX_API_URL=" + api_url_,
            "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
            std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
            "QUARVIX_TASK_POLL_BUSY_SECONDS=1",
            "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
            "QUARVIX_BOOTSTRAP_HEARTBEAT_INTERVAL=5",
            "TMPDIR=" + temp_dir().string(),
            "HOME=" + root_.string(),
            "PATH=/usr/bin:/bin",
        };
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        node_ = std::make_unique<NodeProcess>(install_->program(), environment);
    }

    void stop_node() {
        if (node_)
            node_->stop(SIGTERM);
        node_.reset();
    }

    bool node_running() const { return node_ && node_->running(); }

    std::filesystem::path temp_dir() const {
        return temp_dir_override_.empty() ? root_ / "tmp" : temp_dir_override_;
    }

    // The node's default storage folder, which holds its vault.
    std::filesystem::path storage_dir() const { return root_ / "install" / "stockage"; }

    // GET on the dashboard; the status (0 when it does not answer within `read_timeout`) and
    // the page.
    std::pair<int, std::string> dashboard(
        const std::string& path,
        std::chrono::seconds read_timeout = std::chrono::seconds(10)) const {
        httplib::Client client("127.0.0.1", e2e::dashboard_port());
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_read_timeout(read_timeout);
        const auto result = client.Get(path);
        if (!result)
            return {0, ""};
        return {result->status, result->body};
    }

    template <typename Condition>
    static bool wait_until(Condition condition) {
        return e2e::wait_until(condition, std::chrono::seconds(60));
    }

    // Waits until the journal, as the dashboard shows it, holds `text`.
    bool journal_shows(const std::string& text) const {
        return wait_until(
            [&] { return dashboard("/?tab=logs").second.find(text) != std::string::npos; });
    }

    // The server token the platform issued to the node, as its task polls carry it (waited
    // for; empty when none comes).
    std::string node_server_token() const {
        std::string server_token;
        EXPECT_TRUE(wait_until([&] {
            for (const auto& poll : sim_->requests_to("/api/servers/tasks/next"))
                if (!poll.bearer_token.empty() && poll.bearer_token != kBootstrapToken)
                    server_token = poll.bearer_token;
            return !server_token.empty();
        }));
        return server_token;
    }

    // The node is alive, its dashboard answers, and no temporary file of its own is left.
    void expect_node_healthy() const {
        EXPECT_TRUE(node_running()) << "the node ended";
        EXPECT_EQ(dashboard("/").first, 200);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(temp_dir()))
            left.push_back(entry.path().filename().string());
        // A store receives straight into the vault folder: no staging file may stay there.
        std::error_code no_vault;
        for (std::filesystem::directory_iterator it(storage_dir() / ".qvix-vault", no_vault), end;
             !no_vault && it != end; ++it)
            if (it->path().filename().string().rfind("qvix-incoming-", 0) == 0)
                left.push_back(it->path().filename().string());
        EXPECT_TRUE(left.empty()) << "temporary files left: " << ::testing::PrintToString(left);
    }

    // Queues a store task together with its bytes: the node may poll at any moment, and must
    // never be handed the task before its blob can be downloaded.
    long long queue_store(const std::string& blob_id, std::size_t size) {
        return sim_->model().queue_task(
            {{"type_operation", "stocker_blob"}, {"identifiant_blob", blob_id}},
            blob_content(size, static_cast<unsigned>(blob_id.size() + size)));
    }

    bool task_finished(long long id) const {
        for (const auto& list : {sim_->model().completed_tasks(), sim_->model().failed_tasks()})
            for (const support::Json& finished : list)
                if (finished["task"]["id"] == id)
                    return true;
        return false;
    }

    // Asks the node to return every blob whose store the platform saw confirmed, and checks
    // that each comes back with the digest the platform recorded.
    void expect_confirmed_blobs_intact() {
        std::set<std::string> held;
        for (const support::Json& finished : sim_->model().completed_tasks())
            if (finished["task"]["type_operation"] == "stocker_blob")
                held.insert(support::as_text(finished["task"]["identifiant_blob"]));
        std::vector<long long> returns;
        for (const std::string& blob_id : held)
            returns.push_back(sim_->model().queue_task(
                {{"type_operation", "recuperer_blob"}, {"identifiant_blob", blob_id}}));
        ASSERT_TRUE(wait_until([&] {
            for (long long id : returns)
                if (!task_finished(id))
                    return false;
            return true;
        }));
        std::set<std::string> intact;
        for (const support::Json& upload : sim_->model().returned_blobs())
            if (upload["verdict"] == "ok")
                intact.insert(support::as_text(upload["identifiant_blob"]));
        for (const std::string& blob_id : held)
            EXPECT_TRUE(intact.count(blob_id)) << blob_id << " did not come back intact";
    }

    std::filesystem::path root_;
    std::string api_url_;
    std::unique_ptr<NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
    std::unique_ptr<NodeProcess> node_;
    std::filesystem::path temp_dir_override_;
};

}  // namespace e2e

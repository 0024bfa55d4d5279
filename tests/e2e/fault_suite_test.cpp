// The real quarvix-server against a platform, a network and a disk that misbehave: answers
// that are errors, not JSON, not an object, empty or far too large; a platform that cannot be
// reached; a blob download cut part-way; a storage directory that cannot be created; a disk
// that fills up during a store. In every case the node keeps running, its dashboard keeps
// answering and its journal (read through the dashboard, as an owner reads it) says what
// happened; no temporary file is left, and every blob the platform saw confirmed comes back
// intact when it is asked for at the end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr const char* kBootstrapToken = "bootstrap-token-for-fault-suite";
constexpr int kDashboardPort = 5040;

using e2e::blob_content;

platform_sim::SimAnswer answer(int status, std::string content_type, std::string body) {
    platform_sim::SimAnswer scripted;
    scripted.status = status;
    scripted.content_type = std::move(content_type);
    scripted.body = std::move(body);
    return scripted;
}

class FaultSuite : public ::testing::Test {
  protected:
    void SetUp() override {
        install_ = std::make_unique<e2e::NodeInstall>("/tmp/qvix-faults-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
        api_url_ = sim_->base_url();
    }

    void TearDown() override {
        stop_node();
        if (mounted_)
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        install_.reset();
    }

    void start_node() {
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
        node_ = std::make_unique<e2e::NodeProcess>(install_->program(), environment);
    }

    void stop_node() {
        if (node_)
            node_->stop(SIGTERM);
        node_.reset();
    }

    bool node_running() const { return node_ && node_->running(); }

    fs::path temp_dir() const {
        return temp_dir_override_.empty() ? root_ / "tmp" : temp_dir_override_;
    }

    // GET on the dashboard; the status (0 when it does not answer) and the page.
    std::pair<int, std::string> dashboard(const std::string& path) const {
        httplib::Client client("127.0.0.1", kDashboardPort);
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_read_timeout(std::chrono::seconds(10));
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

    // The node is alive, its dashboard answers, and no temporary file of its own is left.
    void expect_node_healthy() const {
        EXPECT_TRUE(node_running()) << "the node ended";
        EXPECT_EQ(dashboard("/").first, 200);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(temp_dir()))
            left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << "temporary files left: " << ::testing::PrintToString(left);
    }

    long long queue_store(const std::string& blob_id, std::size_t size) {
        const long long id = sim_->model().queue_task(
            {{"type_operation", "stocker_blob"}, {"identifiant_blob", blob_id}});
        sim_->model().set_blob_body(
            id, blob_content(size, static_cast<unsigned>(blob_id.size() + size)));
        return id;
    }

    bool task_finished(long long id) const {
        for (const auto& list : {sim_->model().completed_tasks(), sim_->model().failed_tasks()})
            for (const Json& finished : list)
                if (finished["task"]["id"] == id)
                    return true;
        return false;
    }

    // Asks the node to return every blob whose store the platform saw confirmed, and checks
    // that each comes back with the digest the platform recorded.
    void expect_confirmed_blobs_intact() {
        std::set<std::string> held;
        for (const Json& finished : sim_->model().completed_tasks())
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
        for (const Json& upload : sim_->model().returned_blobs())
            if (upload["verdict"] == "ok")
                intact.insert(support::as_text(upload["identifiant_blob"]));
        for (const std::string& blob_id : held)
            EXPECT_TRUE(intact.count(blob_id)) << blob_id << " did not come back intact";
    }

    fs::path root_;
    std::string api_url_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
    std::unique_ptr<e2e::NodeProcess> node_;
    fs::path temp_dir_override_;
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(FaultSuite, PlatformUnreachableFromTheStart) {
    // A port on which nothing listens.
    api_url_ = "https://127.0.0.1:9";
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat en échec"));
    ASSERT_TRUE(journal_shows("Transport en échec"));
    expect_node_healthy();
    EXPECT_NE(dashboard("/").second.find("Coupe"), std::string::npos);
}

TEST_F(FaultSuite, HeartbeatAnswersThatAreNotUsable) {
    struct Case {
        const char* name;
        platform_sim::SimAnswer scripted;
    };
    const std::vector<Case> cases = {
        {"server error", answer(500, "application/json", R"({"detail":"panne"})")},
        {"token refused", answer(401, "application/json", R"({"detail":"jeton refusé"})")},
        {"not JSON", answer(200, "text/html", "<html><body>maintenance</body></html>")},
        {"a JSON array", answer(200, "application/json", "[1,2,3]")},
        {"an empty body", answer(200, "application/json", "")},
        {"far larger than expected",
         answer(200, "application/json", "{\"x\":\"" + std::string(20 * 1024 * 1024, 'a') + "\"}")},
    };
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.name);
        // A node starts with a heartbeat: each fault meets a fresh start.
        sim_->script_always("POST", "/api/servers/heartbeat", fault.scripted);
        const std::size_t before = sim_->requests_to("/api/servers/heartbeat").size();
        start_node();
        ASSERT_TRUE(wait_until(
            [&] { return sim_->requests_to("/api/servers/heartbeat").size() > before; }));
        ASSERT_TRUE(journal_shows("Heartbeat en échec"));
        expect_node_healthy();
        stop_node();
    }
}

TEST_F(FaultSuite, DownloadCutPartWayStoresNothingAndLeavesNoTempFile) {
    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long kept = queue_store("gardé", 300 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(kept); }));

    const long long cut = queue_store("coupé", 2 * 1024 * 1024);
    platform_sim::SimAnswer dropped =
        answer(200, "application/octet-stream", blob_content(2 * 1024 * 1024, 5));
    dropped.drop_after_bytes = 512 * 1024;
    sim_->script_always("GET", "/api/servers/tasks/" + std::to_string(cut) + "/blob", dropped);
    ASSERT_TRUE(wait_until([&] { return task_finished(cut); }));
    ASSERT_TRUE(journal_shows("stocker_blob en échec"));
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

TEST_F(FaultSuite, StorageDirectoryThatCannotBeCreated) {
    // A file where the storage folder should be: the machine cannot be measured, so no pass
    // of the agent gets through; the journal says why and the page still serves it.
    std::ofstream(root_ / "install" / "stockage") << "pas un dossier";
    start_node();
    ASSERT_TRUE(journal_shows("Erreur de l&#39;agent"));
    expect_node_healthy();
    EXPECT_NE(dashboard("/").second.find("Mesure du serveur impossible"), std::string::npos);

    // Once the owner frees the place, the node takes up its work.
    fs::remove(root_ / "install" / "stockage");
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long id = queue_store("après-réparation", 64 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(id); }));
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

TEST_F(FaultSuite, DiskFullDuringAStore) {
    // The storage and the temporary files on a 4 MiB file system of their own.
    mount_point_ = root_ / "petit-disque";
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a size-limited tmpfs here (needs root and mount rights): "
                     << std::strerror(errno);
    mounted_ = true;
    fs::create_directories(mount_point_ / "tmp");
    temp_dir_override_ = mount_point_ / "tmp";
    fs::create_symlink(mount_point_ / "stockage", root_ / "install" / "stockage");
    fs::create_directories(mount_point_ / "stockage");

    start_node();
    ASSERT_TRUE(journal_shows("Heartbeat confirmé"));
    const long long small = queue_store("petit", 1024 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(small); }));
    const long long large = queue_store("trop-gros", 6 * 1024 * 1024);
    ASSERT_TRUE(wait_until([&] { return task_finished(large); }));
    ASSERT_TRUE(journal_shows("stocker_blob en échec"));
    expect_node_healthy();
    expect_confirmed_blobs_intact();
}

}  // namespace

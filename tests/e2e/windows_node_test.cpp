// The Windows node (quarvix-server.exe, cross-built in the Windows build folder, see
// scripts/test --windows) run under Wine against the in-process platform simulator: its
// heartbeat, a segmented blob stored, returned intact and deleted, and its dashboard
// answering. Skipped when the Windows build or Wine is missing.
//
// Where Wine is not Windows: the dashboard finds the account of a caller through the TCP table's
// owning process (GetExtendedTcpTable); Wine knows the owners of its own processes' sockets
// only, so a Linux client like this test's is an unknown caller and is refused, the answer a
// Windows node gives a caller whose account it cannot tell.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-windows-node";
constexpr int kDashboardPort = 5040;
// Wine makes its prefix at the first start (about 30 s); the agent's tasks follow.
constexpr auto kLimit = std::chrono::minutes(3);

// A path of this machine as Windows programs under Wine name it (drive Z: is "/").
std::string windows_path(const fs::path& path) {
    return "Z:" + path.string();
}

class WindowsNode : public ::testing::Test {
  protected:
    void SetUp() override {
        windows_build_ = QUARVIX_WINDOWS_BUILD_DIR;
        const fs::path program = windows_build_ / "src" / "quarvix-server.exe";
        if (std::string(QUARVIX_WINE).empty() || !fs::exists(program)) {
            GTEST_SKIP() << "no Wine or no Windows build (scripts/test --windows makes one)";
        }
        install_ =
            std::make_unique<e2e::NodeInstall>("/tmp/qvix-windows-e2e-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
        fs::create_directories(root_ / "windows");
        fs::copy_file(program, node_program());
    }

    fs::path node_program() const { return root_ / "windows" / "quarvix-server.exe"; }

    void start_node() {
        node_ = std::make_unique<e2e::NodeProcess>(
            QUARVIX_WINE, std::vector<std::string>{node_program().string()},
            std::vector<std::string>{
                "QUARVIX_API_URL=" + sim_->base_url(),
                "QUARVIX_API_CA_BUNDLE=" + windows_path(sim_->ca_file()),
                std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                "QUARVIX_TASK_POLL_BUSY_SECONDS=1", "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
                // Blobs from 1 MiB on are cut into 4 MiB segments.
                "QUARVIX_SEGMENTATION_THRESHOLD_MB=1", "QUARVIX_SEGMENT_SIZE_MB=4",
                "HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                "WINEPREFIX=" + (windows_build_ / "wineprefix").string(), "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml="},
            root_ / "node-output.txt");
    }

    void TearDown() override {
        if (node_) {
            node_->stop(SIGKILL);
        }
        node_.reset();
        install_.reset();
    }

    // The task of id `id` once the platform has it back, completed or failed.
    std::optional<Json> finished(long long id) const {
        for (const auto& list : {sim_->model().completed_tasks(), sim_->model().failed_tasks()}) {
            for (const Json& task : list) {
                if (task["task"]["id"].get<long long>() == id) {
                    return task;
                }
            }
        }
        return std::nullopt;
    }

    bool completed(long long id) const {
        for (const Json& task : sim_->model().completed_tasks()) {
            if (task["task"]["id"].get<long long>() == id) {
                return true;
            }
        }
        return false;
    }

    std::size_t vault_objects() const {
        const fs::path objects = root_ / "windows" / "stockage" / ".qvix-vault" / "objects";
        std::size_t count = 0;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(objects, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            count += it->is_regular_file(ignored) ? 1 : 0;
        }
        return count;
    }

    fs::path windows_build_;
    fs::path root_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
    std::unique_ptr<e2e::NodeProcess> node_;
};

TEST_F(WindowsNode, HeartbeatSegmentedBlobAndDashboardUnderWine) {
    const std::string content = e2e::blob_content(9 * 1024 * 1024 + 5, 17);
    const long long store = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "blob-windows"}}, content);
    start_node();

    ASSERT_TRUE(
        e2e::wait_until([&] { return !sim_->requests_to("/api/servers/heartbeat").empty(); },
                        std::chrono::duration_cast<std::chrono::seconds>(kLimit)))
        << node_->output();

    // Stored in the vault of the install directory's "stockage", cut into three segments.
    ASSERT_TRUE(e2e::wait_until([&] { return finished(store).has_value(); },
                                std::chrono::duration_cast<std::chrono::seconds>(kLimit)))
        << node_->output();
    ASSERT_TRUE(completed(store)) << finished(store)->dump() << node_->output();
    EXPECT_EQ(vault_objects(), 3u);

    const long long give_back = sim_->model().queue_task(
        {{"type_operation", "recuperer_blob"}, {"identifiant_blob", "blob-windows"}});
    ASSERT_TRUE(e2e::wait_until([&] { return finished(give_back).has_value(); },
                                std::chrono::duration_cast<std::chrono::seconds>(kLimit)));
    EXPECT_TRUE(completed(give_back)) << finished(give_back)->dump();
    ASSERT_EQ(sim_->model().returned_blobs().size(), 1u);
    EXPECT_EQ(sim_->model().returned_blobs()[0]["verdict"], "ok")
        << sim_->model().returned_blobs()[0].dump();

    const long long remove = sim_->model().queue_task(
        {{"type_operation", "supprimer_blob"}, {"identifiant_blob", "blob-windows"}});
    ASSERT_TRUE(e2e::wait_until([&] { return finished(remove).has_value(); },
                                std::chrono::duration_cast<std::chrono::seconds>(kLimit)));
    EXPECT_TRUE(completed(remove)) << finished(remove)->dump();
    EXPECT_EQ(vault_objects(), 0u);
    EXPECT_TRUE(sim_->model().security_events().empty());

    // The dashboard answers on 127.0.0.1:5040; this Linux caller is one Wine cannot name.
    dashboard_test::HttpProbe dashboard(kDashboardPort);
    dashboard_test::Answer page;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            page = dashboard.get("/");
            return page.status != 0;
        },
        std::chrono::seconds(60)))
        << node_->output();
    EXPECT_EQ(page.status, 403) << page.body;
    EXPECT_EQ(node_->output().find(kBootstrapToken), std::string::npos)
        << "no secret on the output";
}

}  // namespace

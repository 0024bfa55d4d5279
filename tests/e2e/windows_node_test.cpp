// The Windows node (quarvix-server.exe, cross-built in the Windows build folder, see
// scripts/test --windows) run under Wine against the in-process platform simulator: its
// heartbeat, a segmented blob stored, returned intact and deleted, and its dashboard
// answering; then an automatic update, applied by the Windows helper from a Windows ZIP, with
// the node started again. Skipped when the Windows build or Wine is missing.
//
// Where Wine is not Windows: the dashboard finds the account of a caller through the TCP table's
// owning process (GetExtendedTcpTable); Wine knows the owners of its own processes' sockets
// only, so a Linux client like this test's is an unknown caller and is refused, the answer a
// Windows node gives a caller whose account it cannot tell. A Windows program run under the
// same Wine prefix (quarvix-dashboard-probe.exe) is a caller of the owner's account.
//
// Both tests use the Windows build's one Wine prefix, and each ends every Wine process of it:
// they take turns through a lock on the prefix, while the other end-to-end tests run beside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "e2e/task_outcomes.hpp"
#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "updater/update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-windows-node";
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
        prefix_lock_ = open((windows_build_ / "wineprefix.lock").c_str(),
                            O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(prefix_lock_, 0);
        ASSERT_EQ(flock(prefix_lock_, LOCK_EX), 0);
        install_ =
            std::make_unique<e2e::NodeInstall>("/tmp/qvix-windows-e2e-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
        fs::create_directories(root_ / "windows");
        fs::copy_file(program, node_program());
    }

    fs::path node_program() const { return root_ / "windows" / "quarvix-server.exe"; }

    // The Wine prefix of the Windows build: made once, shared with its test executables.
    fs::path wine_prefix() const { return windows_build_ / "wineprefix"; }

    // What every Windows program of the test runs with: the build's Wine prefix, quiet.
    std::vector<std::string> wine_environment() const {
        return {"HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                "WINEPREFIX=" + wine_prefix().string(), "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml="};
    }

    void start_node() {
        std::vector<std::string> environment = wine_environment();
        environment.insert(environment.end(),
                           {"QUARVIX_API_URL=" + sim_->base_url(),
                            "QUARVIX_API_CA_BUNDLE=" + windows_path(sim_->ca_file()),
                            "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
                            "QUARVIX_TASK_POLL_BUSY_SECONDS=1", "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
                            // Blobs from 1 MiB on are cut into 4 MiB segments.
                            "QUARVIX_SEGMENTATION_THRESHOLD_MB=1", "QUARVIX_SEGMENT_SIZE_MB=4"});
        node_ = std::make_unique<e2e::NodeProcess>(
            QUARVIX_WINE, std::vector<std::string>{node_program().string()}, environment,
            root_ / "node-output.txt");
    }

    void TearDown() override {
        if (node_) {
            node_->stop(SIGKILL);
        }
        node_.reset();
        if (detached_windows_processes_) {
            // A node the helper started is nobody's child here.
            // Wine's server of the prefix ends every process of it, then is waited for.
            for (const char* option : {"-k", "-w"}) {
                e2e::NodeProcess stop(wineserver(), {option}, wine_environment());
                stop.wait_for_exit(std::chrono::seconds(60));
            }
        }
        install_.reset();
        if (prefix_lock_ >= 0)
            close(prefix_lock_);
    }

    fs::path wineserver() const {
        const fs::path beside_wine = fs::path(QUARVIX_WINE).parent_path() / "wineserver";
        return fs::exists(beside_wine) ? beside_wine : fs::path("/usr/bin/wineserver");
    }

    std::optional<Json> finished(long long id) const {
        return e2e::finished_task(sim_->model(), id);
    }

    bool completed(long long id) const { return e2e::task_completed(sim_->model(), id); }

    std::size_t vault_objects() const {
        return e2e::object_files(root_ / "windows" / "stockage" / ".qvix-vault" / "objects");
    }

    bool detached_windows_processes_ = false;
    fs::path windows_build_;
    int prefix_lock_ = -1;  // held from SetUp to TearDown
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

    ASSERT_NO_FATAL_FAILURE(e2e::return_then_delete(
        sim_->model(), "blob-windows",
        [&](const std::function<bool()>& done) {
            return e2e::wait_until(done, std::chrono::duration_cast<std::chrono::seconds>(kLimit));
        },
        [&] { return vault_objects(); }, [&] { return node_->output(); }));

    // The dashboard answers on 127.0.0.1 (this test's port); this Linux caller is one Wine
    // cannot name.
    const dashboard_test::Answer page = e2e::first_dashboard_answer("/", std::chrono::seconds(60));
    ASSERT_NE(page.status, 0) << node_->output();
    EXPECT_EQ(page.status, 403) << page.body;

    // A Windows program of the owner's account, as the browser would be, gets the page.
    const fs::path probe = windows_build_ / "tests" / "quarvix-dashboard-probe.exe";
    ASSERT_TRUE(fs::exists(probe)) << probe << " (scripts/test --windows builds it)";
    e2e::NodeProcess browser(QUARVIX_WINE,
                             {probe.string(), std::to_string(e2e::dashboard_port()), "/"},
                             wine_environment(), root_ / "probe-output.txt");
    ASSERT_EQ(browser.wait_for_exit(std::chrono::seconds(120)), 0) << browser.output();
    EXPECT_NE(browser.output().find("status 200\n"), std::string::npos) << browser.output();
    EXPECT_NE(browser.output().find("<title>Serveur de stockage Quarvix</title>"),
              std::string::npos);

    EXPECT_EQ(node_->output().find(kBootstrapToken), std::string::npos)
        << "no secret on the output";
}

// The platform offers 1.2.0 as a Windows ZIP; the node downloads and checks it, starts its
// helper detached and ends with status 0; the helper (a Windows program too) waits for the
// node's process to go, replaces the installed files, keeps a backup and starts the node
// again, which heartbeats. The package's node is the same program (it reports 1.1.0), so the
// offer is withdrawn once the first node has handed over.
TEST_F(WindowsNode, AnUpdateIsAppliedByTheWindowsHelperAndTheNodeStartsAgain) {
    fs::copy_file(windows_build_ / "src" / "quarvix-updater.exe",
                  root_ / "windows" / "quarvix-updater.exe");
    const fs::path served = install_->served();
    const fs::path package = served / "serveur-stockage-1.2.0-windows-x86_64.zip";
    const std::string notes = "Version 1.2.0 pour Windows.";
    update_test::write_zip(
        package,
        {update_test::file_member("quarvix-server.exe", test_support::read_bytes(node_program())),
         update_test::file_member(
             "quarvix-updater.exe",
             test_support::read_bytes(windows_build_ / "src" / "quarvix-updater.exe")),
         update_test::file_member("data/ca-bundle.pem", sim_->ca_pem()),
         update_test::file_member("NOTES-1.2.0.txt", notes)});
    const std::string package_url = sim_->base_url() + "/updates/" + package.filename().string();
    test_support::write_bytes(
        served / "manifest.json",
        Json{{"latest_version", "1.2.0"},
             {"packages",
              {{"windows-x86_64",
                {{"url", package_url}, {"sha256", support::crypto::sha256_file_hex(package)}}}}}}
            .dump());
    sim_->model().set_software_offer(
        platform_sim::SoftwareOffer{"1.2.0", "", "/updates/manifest.json", "Corrections."});

    detached_windows_processes_ = true;
    start_node();
    const auto status =
        node_->wait_for_exit(std::chrono::duration_cast<std::chrono::seconds>(kLimit));
    ASSERT_TRUE(status.has_value()) << "the node did not end for the update\n" << node_->output();
    ASSERT_EQ(*status, 0) << node_->output();
    const std::size_t heartbeats_before = sim_->requests_to("/api/servers/heartbeat").size();
    // The restarted node is the same program: with the offer withdrawn it stays put instead of
    // updating again (and starting Wine processes while the test ends them).
    sim_->model().set_software_offer(platform_sim::SoftwareOffer{});

    // The helper starts the node again only once every file of the package is in place: the
    // new node's heartbeat comes first, then the files are looked at.
    ASSERT_TRUE(e2e::wait_until(
        [&] { return sim_->requests_to("/api/servers/heartbeat").size() > heartbeats_before; },
        std::chrono::duration_cast<std::chrono::seconds>(kLimit)))
        << "the node did not start again";
    EXPECT_TRUE(fs::exists(root_ / "windows" / "NOTES-1.2.0.txt"))
        << "the helper did not apply the package";
    EXPECT_EQ(test_support::read_bytes(root_ / "windows" / "data" / "ca-bundle.pem"),
              sim_->ca_pem());
    ASSERT_EQ(sim_->requests_to("/updates/" + package.filename().string()).size(), 1u);
    EXPECT_EQ(
        sim_->requests_to("/updates/" + package.filename().string())[0].header("Authorization"),
        "");
}

}  // namespace

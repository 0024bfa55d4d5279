// The linux-arm64 release (its ZIP, cross-built in the arm64 build folder by scripts/test
// --arm64) run under qemu-user against the in-process x86-64 simulator: its heartbeat, a
// segmented blob stored, returned intact and deleted, and its dashboard answering; then an
// automatic update from the linux-arm64 ZIP, applied by the arm64 helper, with the node started
// again.
//
// The node's own process starts (its helper; the helper's new node) are arm64 programs too:
// they run only where the kernel hands arm64 executables to qemu (binfmt_misc, which
// scripts/test --arm64 registers as root). Without that entry the node is started through qemu
// by hand and the update case is skipped, saying why. Skipped without the arm64 package or
// qemu.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
#include "updater/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-the-arm64-node";
// Everything runs emulated, several times slower than natively.
constexpr auto kLimit = std::chrono::minutes(3);

// True when the kernel runs arm64 executables through qemu (an enabled binfmt_misc entry).
bool kernel_runs_arm64_programs() {
    std::ifstream entry("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    std::string first_line;
    return std::getline(entry, first_line) && first_line == "enabled";
}

std::optional<fs::path> qemu_program() {
    for (const char* candidate : {"/usr/bin/qemu-aarch64-static", "/usr/bin/qemu-aarch64"}) {
        if (fs::exists(candidate)) {
            return fs::path(candidate);
        }
    }
    return std::nullopt;
}

class Arm64Node : public ::testing::Test {
  protected:
    void SetUp() override {
        package_ =
            fs::path(QUARVIX_ARM64_BUILD_DIR) / "packages" /
            ("serveur-stockage-" + std::string(QUARVIX_SOFTWARE_VERSION) + "-linux-arm64.zip");
        if (!fs::exists(package_)) {
            GTEST_SKIP() << "no arm64 package " << package_ << " (scripts/test --arm64 makes one)";
        }
        direct_start_ = kernel_runs_arm64_programs();
        if (!direct_start_ && !qemu_program()) {
            GTEST_SKIP() << "no qemu-user to run arm64 programs (Debian's qemu-user-static)";
        }
        install_ =
            std::make_unique<e2e::NodeInstall>("/tmp/qvix-arm64-e2e-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
        // Installed as an owner unpacks the ZIP.
        updater::extract_zip_archive(package_, install_dir());
        ASSERT_TRUE(fs::exists(install_dir() / "quarvix-server"));
    }

    fs::path install_dir() const { return root_ / "arm64"; }

    void start_node() {
        const fs::path node = install_dir() / "quarvix-server";
        const std::vector<std::string> environment = {
            "HOME=" + root_.string(), "TMPDIR=" + (root_ / "tmp").string(), "PATH=/usr/bin:/bin",
            "QUARVIX_API_URL=" + sim_->base_url(),
            "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
            "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
            "QUARVIX_TASK_POLL_BUSY_SECONDS=1", "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
            // Blobs from 1 MiB on are cut into 4 MiB segments.
            "QUARVIX_SEGMENTATION_THRESHOLD_MB=1", "QUARVIX_SEGMENT_SIZE_MB=4"};
        if (direct_start_) {
            node_ =
                std::make_unique<e2e::NodeProcess>(node, environment, root_ / "node-output.txt");
        } else {
            node_ = std::make_unique<e2e::NodeProcess>(*qemu_program(),
                                                       std::vector<std::string>{node.string()},
                                                       environment, root_ / "node-output.txt");
        }
    }

    void TearDown() override {
        if (node_) {
            node_->stop(SIGKILL);
        }
        node_.reset();
        if (install_) {
            // A node the helper started is nobody's child here: it is found by the folder it
            // runs from, which is this test's own.
            e2e::NodeProcess stop(
                fs::path("/usr/bin/pkill"),
                std::vector<std::string>{"-KILL", "-f", install_dir().string() + "/"},
                std::vector<std::string>{});
            stop.wait_for_exit(std::chrono::seconds(30));
        }
        install_.reset();
    }

    std::optional<Json> finished(long long id) const {
        return e2e::finished_task(sim_->model(), id);
    }

    bool completed(long long id) const { return e2e::task_completed(sim_->model(), id); }

    std::size_t vault_objects() const {
        return e2e::object_files(install_dir() / "stockage" / ".qvix-vault" / "objects");
    }

    std::size_t heartbeats() const { return sim_->requests_to("/api/servers/heartbeat").size(); }

    fs::path package_;
    bool direct_start_ = false;
    fs::path root_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
    std::unique_ptr<e2e::NodeProcess> node_;
};

TEST_F(Arm64Node, HeartbeatSegmentedBlobAndDashboardUnderEmulation) {
    if (!direct_start_) {
        std::cout << "arm64 node started through " << qemu_program()->string()
                  << " by hand: binfmt_misc has no qemu-aarch64 entry\n";
    }
    const std::string content = e2e::blob_content(9 * 1024 * 1024 + 5, 41);
    const long long store = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "blob-arm64"}}, content);
    start_node();

    ASSERT_TRUE(e2e::wait_until([&] { return heartbeats() > 0; },
                                std::chrono::duration_cast<std::chrono::seconds>(kLimit)))
        << node_->output();
    const auto heartbeat = Json::parse(sim_->requests_to("/api/servers/heartbeat")[0].body);
    EXPECT_EQ(heartbeat["version_logiciel"], QUARVIX_SOFTWARE_VERSION) << heartbeat.dump();

    ASSERT_TRUE(e2e::wait_until([&] { return finished(store).has_value(); },
                                std::chrono::duration_cast<std::chrono::seconds>(kLimit)))
        << node_->output();
    ASSERT_TRUE(completed(store)) << finished(store)->dump() << node_->output();
    EXPECT_EQ(vault_objects(), 3u) << "9 MiB in 4 MiB segments";

    ASSERT_NO_FATAL_FAILURE(e2e::return_then_delete(
        sim_->model(), "blob-arm64",
        [&](const std::function<bool()>& done) {
            return e2e::wait_until(done, std::chrono::duration_cast<std::chrono::seconds>(kLimit));
        },
        [&] { return vault_objects(); }, [&] { return node_->output(); }));

    // The dashboard answers this caller, of the node's own account.
    const dashboard_test::Answer page = e2e::first_dashboard_answer("/", std::chrono::seconds(60));
    ASSERT_NE(page.status, 0) << node_->output();
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<title>Serveur de stockage Quarvix</title>"), std::string::npos);
    EXPECT_EQ(node_->output().find(kBootstrapToken), std::string::npos)
        << "no secret on the output";
}

// The platform offers 1.2.0 in a list of packages by system and machine type, the x86-64 one
// first; the arm64 node takes the arm64 one (the release ZIP), checks it, starts its helper and
// ends with status 0; the arm64 helper replaces the installed files and starts the node again,
// which heartbeats. The package's node is the same version (1.1.0), so the offer is withdrawn
// once the first node has handed over.
TEST_F(Arm64Node, AnUpdateFromTheArm64PackageIsAppliedByTheArm64Helper) {
    if (!direct_start_) {
        GTEST_SKIP() << "binfmt_misc has no qemu-aarch64 entry, so the node cannot start its "
                        "arm64 helper here (scripts/test --arm64 registers one as root)";
    }
    const fs::path served = install_->served();
    const fs::path package = served / "serveur-stockage-1.2.0-linux-arm64.zip";
    fs::copy_file(package_, package);
    const fs::path unpacked = root_ / "package-files";
    updater::extract_zip_archive(package, unpacked);
    // The installed node differs from the package's, so that its replacement shows.
    test_support::write_bytes(install_dir() / "data" / "ca-bundle.pem", "installed bundle\n");

    const std::string base = sim_->base_url() + "/updates/";
    const std::string digest = support::crypto::sha256_file_hex(package);
    test_support::write_bytes(
        served / "manifest.json",
        Json{{"latest_version", "1.2.0"},
             {"artifacts", Json::array({{{"os", "linux"},
                                         {"arch", "x86_64"},
                                         {"url", base + "serveur-stockage-1.2.0-linux-x86_64.zip"},
                                         {"sha256", digest}},
                                        {{"os", "linux"},
                                         {"arch", "arm64"},
                                         {"url", base + package.filename().string()},
                                         {"sha256", digest}}})}}
            .dump());
    sim_->model().set_software_offer(
        platform_sim::SoftwareOffer{"1.2.0", "", "/updates/manifest.json", "Corrections."});

    start_node();
    const auto status =
        node_->wait_for_exit(std::chrono::duration_cast<std::chrono::seconds>(kLimit));
    ASSERT_TRUE(status.has_value()) << "the node did not end for the update\n" << node_->output();
    ASSERT_EQ(*status, 0) << node_->output();
    const std::size_t heartbeats_before = heartbeats();
    sim_->model().set_software_offer(platform_sim::SoftwareOffer{});

    // The helper starts the node again only once every file of the package is in place.
    ASSERT_TRUE(e2e::wait_until([&] { return heartbeats() > heartbeats_before; },
                                std::chrono::duration_cast<std::chrono::seconds>(kLimit)))
        << "the node did not start again\n"
        << node_->output();
    for (const char* member : {"quarvix-server", "quarvix-updater", "data/ca-bundle.pem"}) {
        EXPECT_EQ(test_support::read_bytes(install_dir() / member),
                  test_support::read_bytes(unpacked / member))
            << member << " was not replaced by the package's";
    }
    EXPECT_TRUE(sim_->requests_to("/updates/serveur-stockage-1.2.0-linux-x86_64.zip").empty())
        << "the x86-64 package was chosen";
    ASSERT_EQ(sim_->requests_to("/updates/" + package.filename().string()).size(), 1u);
}

}  // namespace

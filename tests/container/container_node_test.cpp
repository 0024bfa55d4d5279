// The node's container image run under podman, as an owner runs it: the image loaded from its
// archive, a container with the host's network and three volumes (the storage folder /data, the
// node's state /etat with the settings file, the install directory /opt/quarvix), against the
// in-process platform simulator:
//   - its settings come from the settings file of /etat and from the environment; it
//     heartbeats, stores a segmented blob in /data, returns it intact and deletes it, answers
//     on the dashboard through the host's loopback, and a stop signal ends it with status 0;
//   - it updates itself to the published release's package inside the container, which lives
//     on through the hand-over; removed and recreated from the old image, the container keeps
//     the updated node, which returns the blob stored before the update intact;
//   - the arm64 image's node runs under qemu where the kernel hands arm64 programs to it.
//
// Skipped, with the reason, without root or podman, without the images (scripts/test --image),
// or where the machine refuses containers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/image_files.hpp"
#include "container_init/install_seed.hpp"
#include "dashboard/http_probe.hpp"
#include "e2e/dashboard_port.hpp"
#include "e2e/heartbeat_versions.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "e2e/task_outcomes.hpp"
#include "platform_simulator.hpp"
#include "updater/update_fixtures.hpp"
#include "updater/version_compare.hpp"

namespace {

namespace fs = std::filesystem;
using image_test::Json;
using image_test::Podman;
using release_test::file_text;
using release_test::shell_quoted;
using release_test::ShellRun;

constexpr const char* kBootstrapToken = "bootstrap-token-for-the-container";
constexpr const char* kMetricsToken = "metrics-token-of-the-container-test";
constexpr auto kLimit = std::chrono::seconds(120);
constexpr unsigned kImageUser = 10001;

using e2e::heartbeat_versions;

class ContainerNode : public ::testing::Test {
  protected:
    // Loads `archive` into the test's podman and checks that this machine runs its containers.
    void load_image(const fs::path& archive) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "podman's containers and their volumes' owners need root here";
        }
        if (!Podman::installed()) {
            GTEST_SKIP() << "no podman (scripts/install-deps --container installs it)";
        }
        if (!fs::exists(archive)) {
            GTEST_SKIP() << "no image " << archive << " (scripts/test --image makes it)";
        }
        podman_ = std::make_unique<Podman>(scratch_ / "podman");
        image_ = podman_->load(archive);
        ASSERT_FALSE(image_.empty()) << "podman could not load " << archive;
        const ShellRun probe =
            podman_->run("run --rm --network host --entrypoint "
                         "/usr/lib/quarvix-server/release/quarvix-server " +
                         shell_quoted(image_) + " --version");
        if (probe.status != 0) {
            if (const auto refusal = Podman::machine_refusal(probe)) {
                GTEST_SKIP() << "this machine refuses containers: " << *refusal;
            }
        }
        ASSERT_EQ(probe.status, 0) << probe.output;
        ASSERT_NE(probe.output.find("quarvix-server version " + image_test::image_version()),
                  std::string::npos)
            << probe.output;
    }

    // The volumes' folders, the user's of the image as a named volume would be, and the
    // platform: its CA in /etat, and the settings file that names it with the token.
    void prepare_volumes_and_platform() {
        for (const char* volume : {"data", "etat", "install"}) {
            fs::create_directories(volume_dir(volume));
            ASSERT_EQ(::chown(volume_dir(volume).c_str(), kImageUser, kImageUser), 0);
            fs::permissions(volume_dir(volume), fs::perms::owner_all, fs::perm_options::replace);
        }
        fs::create_directories(served());
        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = kBootstrapToken;
        options.work_dir = scratch_ / "sim";
        options.model.generate_tasks = false;
        options.model.updates_dir = served();
        options.model.sign_manifests = true;
        sim_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        sim_->start();
        fs::copy_file(sim_->ca_file(), volume_dir("etat") / "platform-ca.pem");
        std::ofstream(volume_dir("etat") / "quarvix-server.env")
            << "# The platform of the test, reached through the host's network.\n"
            << "QUARVIX_API_URL=" << sim_->base_url() << "\n"
            << "QUARVIX_API_CA_BUNDLE=/etat/platform-ca.pem\n"
            << "QUARVIX_SERVER_BOOTSTRAP_TOKEN=\"" << kBootstrapToken << "\"\n"
            << "QUARVIX_TASK_POLL_BUSY_SECONDS=1\nQUARVIX_TASK_POLL_IDLE_SECONDS=3\n"
            // Blobs from 1 MiB on are cut into 4 MiB segments.
            << "QUARVIX_SEGMENTATION_THRESHOLD_MB=1\nQUARVIX_SEGMENT_SIZE_MB=4\n";
        for (const char* file : {"platform-ca.pem", "quarvix-server.env"}) {
            ASSERT_EQ(::chown((volume_dir("etat") / file).c_str(), kImageUser, kImageUser), 0);
        }
    }

    void TearDown() override {
        if (podman_ && !container_.empty()) {
            podman_->run("rm -f -t 0 " + shell_quoted(container_));
        }
        if (sim_) {
            sim_->stop();
        }
    }

    fs::path volume_dir(const std::string& name) const { return scratch_ / "volumes" / name; }
    fs::path served() const { return scratch_ / "served"; }

    // Starts a container of the loaded image with the three volumes; the environment gives
    // what the settings file does not (`extra`: more -e options).
    void start_container(const std::string& name, const std::string& extra = "") {
        container_ = name;
        const ShellRun started = podman_->run(
            "run -d --name " + shell_quoted(name) + " --network host -v " +
            shell_quoted(volume_dir("data").string() + ":/data") + " -v " +
            shell_quoted(volume_dir("etat").string() + ":/etat") + " -v " +
            shell_quoted(volume_dir("install").string() + ":/opt/quarvix") +
            " -e QUARVIX_BOOTSTRAP_HEARTBEAT_INTERVAL=5 -e " +
            shell_quoted(e2e::dashboard_port_setting()) + " " + extra + " " + shell_quoted(image_));
        ASSERT_EQ(started.status, 0) << started.output;
    }

    bool running() const { return podman_->inspect(container_, "{{.State.Running}}") == "true"; }
    std::string logs() const { return podman_->run("logs " + shell_quoted(container_)).output; }

    // Waits for `done` while the container runs; false when it ended or time ran out.
    bool wait_while_running(const std::function<bool()>& done) {
        return e2e::wait_until([&] { return done() || !running(); }, kLimit) && running();
    }

    // Stops the container with SIGTERM, as `podman stop` does; its exit status.
    std::string stop_container() {
        const ShellRun stopped = podman_->run("stop -t 60 " + shell_quoted(container_));
        EXPECT_EQ(stopped.status, 0) << stopped.output;
        return podman_->inspect(container_, "{{.State.ExitCode}}");
    }

    std::size_t vault_objects() const {
        return e2e::object_files(volume_dir("data") / ".qvix-vault" / "objects");
    }

    // Stores `content` as `blob` and waits for the platform to have it confirmed.
    void store(const std::string& blob, const std::string& content) {
        const long long task = sim_->model().queue_task(
            {{"type_operation", "stocker_blob"}, {"identifiant_blob", blob}}, content);
        ASSERT_TRUE(wait_while_running(
            [&] { return e2e::finished_task(sim_->model(), task).has_value(); }))
            << logs();
        ASSERT_TRUE(e2e::task_completed(sim_->model(), task))
            << e2e::finished_task(sim_->model(), task)->dump() << logs();
    }

    update_test::ScratchDir scratch_;
    std::unique_ptr<Podman> podman_;
    std::unique_ptr<platform_sim::PlatformSimulator> sim_;
    std::string image_;
    std::string container_;
};

TEST_F(ContainerNode, StoresReturnsAndDeletesABlobOnItsVolumesAndStopsCleanly) {
    ASSERT_NO_FATAL_FAILURE(load_image(image_test::oci_archive()));
    if (IsSkipped()) {
        return;
    }
    // The loaded image is the one the digests file names: its id is the configuration's
    // digest of its architecture's line, its digest the index's.
    const std::string digests = file_text(image_test::digests_file());
    EXPECT_NE(digests.find(" sha256:" + podman_->inspect(image_, "{{.Id}}") + "\n"),
              std::string::npos)
        << digests;
    EXPECT_NE(digests.find("index " + podman_->inspect(image_, "{{.Digest}}") + "\n"),
              std::string::npos)
        << digests;
    ASSERT_NO_FATAL_FAILURE(prepare_volumes_and_platform());
    // A port of this test's own (the dashboards' range is locked port by port) for the metrics
    // listener that a Prometheus elsewhere would scrape.
    const int metrics_port = e2e::detail::take_test_port();
    ASSERT_NO_FATAL_FAILURE(start_container(
        "qvix-blobs",
        "-e " + shell_quoted("QUARVIX_METRICS_LISTEN=127.0.0.1:" + std::to_string(metrics_port)) +
            " -e " +
                          shell_quoted(std::string("QUARVIX_METRICS_TOKEN=") + kMetricsToken)));

    // The token of the settings file opened the platform's door.
    ASSERT_TRUE(wait_while_running([&] { return !heartbeat_versions(*sim_).empty(); })) << logs();
    EXPECT_EQ(heartbeat_versions(*sim_).front(), image_test::image_version());
    EXPECT_NE(logs().find("copiée dans /opt/quarvix"), std::string::npos) << logs();
    EXPECT_TRUE(fs::exists(volume_dir("install") / "quarvix-server"));

    const std::string content = e2e::blob_content(9 * 1024 * 1024 + 5, 31);
    ASSERT_NO_FATAL_FAILURE(store("blob-container", content));
    EXPECT_EQ(vault_objects(), 3u) << "9 MiB in 4 MiB segments, on the data volume";
    ASSERT_NO_FATAL_FAILURE(e2e::return_then_delete(
        sim_->model(), "blob-container",
        [&](const std::function<bool()>& done) { return wait_while_running(done); },
        [&] { return vault_objects(); }, [&] { return logs(); }));

    // The dashboard answers on the host's loopback (this caller is root).
    const dashboard_test::Answer page = e2e::first_dashboard_answer("/", std::chrono::seconds(30));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<title>Serveur de stockage Quarvix</title>"), std::string::npos);
    // The metrics listener answers its token on the host's network.
    const dashboard_test::Answer scraped = dashboard_test::HttpProbe(metrics_port).get(
        "/metrics", {{"Authorization", std::string("Bearer ") + kMetricsToken}});
    EXPECT_EQ(scraped.status, 200) << scraped.body << logs();
    EXPECT_NE(scraped.body.find("quarvix_"), std::string::npos) << scraped.body;
    // Its state went to /etat, not to the container's own layer.
    EXPECT_TRUE(fs::exists(volume_dir("etat") / "quarvix-history")) << logs();

    EXPECT_EQ(stop_container(), "0") << logs();
    EXPECT_NE(logs().find("arret demande"), std::string::npos) << logs();
    EXPECT_EQ(logs().find(kBootstrapToken), std::string::npos) << "no secret in the logs";
}

TEST_F(ContainerNode, UpdatesItselfInsideAndARecreatedContainerKeepsTheUpdatedNode) {
    const fs::path published = QUARVIX_PUBLISHED_RELEASE_DIR;
    if (!fs::exists(published / "manifest.json")) {
        GTEST_SKIP() << "no published release in " << published
                     << " (scripts/test --publish makes one)";
    }
    Json manifest = Json::parse(file_text(published / "manifest.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object() && manifest["latest_version"].is_string());
    const std::string next = manifest["latest_version"];
    if (updater::compare_versions(image_test::image_version(), next) >= 0) {
        GTEST_SKIP() << "the published version " << next << " is not newer than the image's "
                     << image_test::image_version();
    }
    ASSERT_NO_FATAL_FAILURE(load_image(image_test::oci_archive()));
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(prepare_volumes_and_platform());
    ASSERT_NO_FATAL_FAILURE(start_container("qvix-update"));
    ASSERT_TRUE(wait_while_running([&] { return !heartbeat_versions(*sim_).empty(); })) << logs();
    const std::string content = e2e::blob_content(2 * 1024 * 1024 + 3, 37);
    ASSERT_NO_FATAL_FAILURE(store("blob-kept", content));

    // The published release, each package at the simulator's address, signatures as published.
    for (Json& artifact : manifest["artifacts"]) {
        const std::string name = fs::path(artifact["url"].get<std::string>()).filename().string();
        fs::copy_file(published / name, served() / name);
        artifact["url"] = sim_->base_url() + "/updates/" + name;
    }
    update_test::write_bytes(served() / "manifest.json", manifest.dump(2));
    sim_->model().set_software_offer(platform_sim::SoftwareOffer{
        next, "", "/updates/manifest.json", manifest.value("release_notes", "")});

    // The node hands over to its helper, which installs the package in the install volume and
    // starts the new node: the container lives on.
    ASSERT_TRUE(wait_while_running([&] {
        const auto versions = heartbeat_versions(*sim_);
        return !versions.empty() && versions.back() == next;
    })) << "no heartbeat of version "
        << next << "\n"
        << logs();
    EXPECT_EQ(container_init::version_in_executable(volume_dir("install") / "quarvix-server"), next);
    EXPECT_NE(logs().find("prend le relais"), std::string::npos) << logs();
    EXPECT_TRUE(fs::exists(volume_dir("etat") / "quarvix-updater" / "backups")) << logs();
    EXPECT_EQ(stop_container(), "0") << logs();

    // Removed, and created again from the image of the older version: the updated node stays.
    ASSERT_EQ(podman_->run("rm " + shell_quoted(container_)).status, 0);
    const std::size_t heartbeats_before = heartbeat_versions(*sim_).size();
    ASSERT_NO_FATAL_FAILURE(start_container("qvix-recreated"));
    ASSERT_TRUE(wait_while_running(
        [&] { return heartbeat_versions(*sim_).size() > heartbeats_before; }))
        << logs();
    EXPECT_EQ(heartbeat_versions(*sim_).back(), next);
    EXPECT_NE(logs().find("la version " + next +
                          ", installée par la mise à jour automatique, est conservée"),
              std::string::npos)
        << logs();
    const long long give_back = sim_->model().queue_task(
        {{"type_operation", "recuperer_blob"}, {"identifiant_blob", "blob-kept"}});
    ASSERT_TRUE(wait_while_running(
        [&] { return e2e::finished_task(sim_->model(), give_back).has_value(); }))
        << logs();
    EXPECT_TRUE(e2e::task_completed(sim_->model(), give_back));
    ASSERT_EQ(sim_->model().returned_blobs().size(), 1u);
    EXPECT_EQ(sim_->model().returned_blobs()[0]["verdict"], "ok");
    EXPECT_EQ(stop_container(), "0") << logs();
}

// The arm64 image, from its docker archive, where the kernel runs arm64 programs through qemu
// (scripts/register-qemu-arm64, with the flag that lets a container's programs use it).
TEST_F(ContainerNode, TheArm64ImagesNodeRunsUnderEmulation) {
    const std::string binfmt = file_text("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    if (binfmt.find("enabled") == std::string::npos ||
        binfmt.find("flags: ") == std::string::npos ||
        binfmt.substr(binfmt.find("flags: ")).find('F') == std::string::npos) {
        GTEST_SKIP() << "the kernel hands no arm64 program to qemu from inside a container "
                        "(scripts/register-qemu-arm64)";
    }
    ASSERT_NO_FATAL_FAILURE(load_image(image_test::docker_archive("arm64")));
    if (IsSkipped()) {
        return;
    }
    EXPECT_EQ(podman_->inspect(image_, "{{.Architecture}}"), "arm64");
    ASSERT_NO_FATAL_FAILURE(prepare_volumes_and_platform());
    ASSERT_NO_FATAL_FAILURE(start_container("qvix-arm64"));
    ASSERT_TRUE(wait_while_running([&] { return !heartbeat_versions(*sim_).empty(); })) << logs();
    EXPECT_EQ(heartbeat_versions(*sim_).front(), image_test::image_version());
    EXPECT_EQ(stop_container(), "0") << logs();
}

}  // namespace

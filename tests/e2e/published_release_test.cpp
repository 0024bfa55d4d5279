// End to end, with the real files of a release: the portable Linux release of the previous
// version (scripts/test --release, in the release build folder: version
// QUARVIX_SOFTWARE_VERSION, built with the test publisher's key), unpacked as an owner unpacks
// it, is offered the release scripts/release published (its folder of packages and signed
// manifest), served by the in-process platform simulator. Only each package's address is
// rewritten to the simulator's; the signatures cover the version, platform, digest and size,
// which stay as published. The node downloads the linux-x86_64 package, checks its digest and
// the publisher's signature, hands over to its helper, which installs the package, and the
// published node starts, heartbeats its own version and serves its dashboard.
//
// The same manifest signed with another key is refused before anything is downloaded: the
// previous node does check the publisher's signature.
//
// Skipped, with the reason, while either release is missing, or when the published version is
// not newer than the previous one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/heartbeat_versions.hpp"
#include "e2e/node_process.hpp"
#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "updater/platform_descriptor.hpp"
#include "updater/update_fixtures.hpp"
#include "updater/version_compare.hpp"
#include "updater/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;
using update_test::read_bytes;
using update_test::write_bytes;

constexpr const char* kBootstrapToken = "bootstrap-token-for-the-published-release";
constexpr const char* kPlatformKey = "linux-x86_64";
constexpr auto kLimit = std::chrono::seconds(120);

// The processes whose executable lies in `folder` or below: the node the helper started, and
// the helper, are no children of the test and are found by their executables.
std::vector<pid_t> processes_run_from(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        const fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
        const fs::path relative = executable.lexically_relative(folder);
        if (!unreadable && !relative.empty() && *relative.begin() != "..") {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

using e2e::heartbeat_versions;

class PublishedRelease : public ::testing::Test {
  protected:
    void SetUp() override {
        if (updater::current_platform_descriptor().key != kPlatformKey) {
            GTEST_SKIP() << "the published " << kPlatformKey << " package runs on " << kPlatformKey
                         << " machines only";
        }
        const fs::path published = QUARVIX_PUBLISHED_RELEASE_DIR;
        if (!fs::exists(published / "manifest.json")) {
            GTEST_SKIP() << "no published release in " << published
                         << " (scripts/test --publish makes one)";
        }
        previous_package_ = fs::path(QUARVIX_RELEASE_BUILD_DIR) / "packages" /
                            ("serveur-stockage-" + std::string(QUARVIX_SOFTWARE_VERSION) + "-" +
                             kPlatformKey + ".zip");
        if (!fs::exists(previous_package_)) {
            GTEST_SKIP() << "no release package of the previous version " << previous_package_
                         << " (scripts/test --release makes one)";
        }

        manifest_ = Json::parse(read_bytes(published / "manifest.json"), nullptr, false);
        ASSERT_TRUE(manifest_.is_object()) << "the published manifest is no JSON object";
        ASSERT_TRUE(manifest_.contains("latest_version") &&
                    manifest_["latest_version"].is_string());
        version_ = manifest_["latest_version"].get<std::string>();
        if (updater::compare_versions(QUARVIX_SOFTWARE_VERSION, version_) >= 0) {
            GTEST_SKIP() << "the published version " << version_
                         << " is not newer than the release's " << QUARVIX_SOFTWARE_VERSION
                         << " (scripts/test --publish publishes the next one)";
        }
        ASSERT_TRUE(manifest_.contains("artifacts") && manifest_["artifacts"].is_array());
        for (const Json& artifact : manifest_["artifacts"]) {
            ASSERT_TRUE(artifact.is_object() && artifact.contains("url") &&
                        artifact["url"].is_string())
                << artifact.dump();
            const std::string name =
                fs::path(artifact["url"].get<std::string>()).filename().string();
            ASSERT_TRUE(fs::is_regular_file(published / name))
                << "the published release lacks " << name << " named by " << artifact.dump();
            if (artifact.value("os", "") + "-" + artifact.value("arch", "") == kPlatformKey) {
                package_ = published / name;
                artifact_ = artifact;
            }
        }
        ASSERT_FALSE(package_.empty()) << "the published manifest offers no " << kPlatformKey
                                       << " package: " << manifest_.dump(2);

        fs::create_directories(served());
        fs::create_directories(install());
        fs::create_directories(temp());
        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = kBootstrapToken;
        options.work_dir = scratch_ / "sim";
        options.model.generate_tasks = false;
        options.model.updates_dir = served();
        // Entries without a signature of their own get the simulator's: signed, but not by
        // the publisher.
        options.model.sign_manifests = true;
        sim_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        sim_->start();

        // The previous release as an owner installs it: its ZIP unpacked into a folder.
        updater::extract_zip_archive(previous_package_, install());
        ASSERT_TRUE(fs::exists(install() / "quarvix-server"));
        ASSERT_TRUE(fs::exists(install() / "quarvix-updater"));
        previous_node_sha256_ = support::crypto::sha256_file_hex(install() / "quarvix-server");
    }

    void TearDown() override {
        node_.reset();
        // The node the helper started (or a helper still waiting, after a failure) would
        // outlive the test.
        for (const pid_t pid : processes_run_from(scratch_.path())) {
            ::kill(pid, SIGKILL);
        }
        e2e::wait_until([&] { return processes_run_from(scratch_.path()).empty(); },
                        std::chrono::seconds(30));
        if (sim_) {
            sim_->stop();
        }
    }

    fs::path served() const { return scratch_ / "served"; }
    fs::path install() const { return scratch_ / "install"; }
    fs::path temp() const { return scratch_ / "tmp"; }

    // Lays out the published release in the simulator's update folder, each package at its
    // address there; `keep_signatures` false drops the publisher's signatures, which the
    // simulator then replaces with its own.
    void serve_release(bool keep_signatures) {
        Json manifest = manifest_;
        for (Json& artifact : manifest["artifacts"]) {
            const std::string name =
                fs::path(artifact["url"].get<std::string>()).filename().string();
            fs::copy_file(fs::path(QUARVIX_PUBLISHED_RELEASE_DIR) / name, served() / name,
                          fs::copy_options::overwrite_existing);
            artifact["url"] = sim_->base_url() + "/updates/" + name;
            if (!keep_signatures) {
                artifact.erase("signatures");
                artifact.erase("signature");
            }
        }
        write_bytes(served() / "manifest.json", manifest.dump(2));
        sim_->model().set_software_offer(platform_sim::SoftwareOffer{
            version_, "", "/updates/manifest.json", manifest_.value("release_notes", "")});
    }

    void start_previous_node() {
        node_ = std::make_unique<e2e::NodeProcess>(
            install() / "quarvix-server",
            update_test::program_environment(
                temp(), {"QUARVIX_API_URL=" + sim_->base_url(),
                         "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
                         std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                         "QUARVIX_BOOTSTRAP_HEARTBEAT_INTERVAL=5"}),
            scratch_ / "previous-node.out");
    }

    // The page of the dashboard at `path`, as the running node serves it ("" when none answers).
    static std::string dashboard_page(const std::string& path) {
        const dashboard_test::Answer answer = e2e::first_dashboard_answer(path, kLimit);
        return answer.status == 200 ? answer.body : std::string();
    }

    std::string node_output() const { return node_ ? node_->output() : std::string(); }

    update_test::ScratchDir scratch_;
    fs::path previous_package_;
    Json manifest_;
    std::string version_;
    fs::path package_;
    Json artifact_;
    std::string previous_node_sha256_;
    std::unique_ptr<platform_sim::PlatformSimulator> sim_;
    std::unique_ptr<e2e::NodeProcess> node_;
};

TEST_F(PublishedRelease, ThePreviousReleaseInstallsItAndThePublishedNodeRuns) {
    serve_release(true);
    start_previous_node();

    // The previous node verifies the package, hands over to its helper and ends.
    const std::optional<int> status = node_->wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "the previous node did not hand over\n" << node_output();
    ASSERT_EQ(*status, 0) << node_output();

    // The helper started the published node from the install folder; it tells the platform
    // its version and serves its dashboard.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto versions = heartbeat_versions(*sim_);
            return !versions.empty() && versions.back() == version_;
        },
        kLimit))
        << "no heartbeat of version " << version_ << "\n"
        << node_output();
    EXPECT_EQ(heartbeat_versions(*sim_).front(), QUARVIX_SOFTWARE_VERSION);
    ASSERT_EQ(processes_run_from(install()).size(), 1u) << "one node runs from the install";
    const std::string page = dashboard_page("/");
    EXPECT_NE(page.find("<title>Serveur de stockage Quarvix</title>"), std::string::npos);
    EXPECT_NE(page.find(">" + version_ + "</strong>"), std::string::npos)
        << "the dashboard shows no version " << version_;

    // The node downloaded the published package itself, byte for byte...
    const std::string published_sha256 = support::crypto::sha256_file_hex(package_);
    EXPECT_EQ(artifact_["sha256"], published_sha256);
    EXPECT_EQ(artifact_["size"], fs::file_size(package_));
    const fs::path downloaded =
        update_test::update_folder_in(temp()) / "downloads" / package_.filename();
    ASSERT_TRUE(fs::exists(downloaded));
    EXPECT_EQ(support::crypto::sha256_file_hex(downloaded), published_sha256);
    EXPECT_EQ(sim_->requests_to("/updates/" + package_.filename().string()).size(), 1u);

    // ...the install now holds exactly its files, and the backup the previous node.
    const fs::path unpacked = scratch_ / "published";
    updater::extract_zip_archive(package_, unpacked);
    for (const char* file : {"quarvix-server", "quarvix-updater", "data/ca-bundle.pem"}) {
        EXPECT_EQ(support::crypto::sha256_file_hex(install() / file),
                  support::crypto::sha256_file_hex(unpacked / file))
            << file;
    }
    EXPECT_NE(support::crypto::sha256_file_hex(install() / "quarvix-server"),
              previous_node_sha256_);
    std::vector<fs::path> backups(
        fs::directory_iterator(update_test::update_folder_in(temp()) / "backups"), {});
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(support::crypto::sha256_file_hex(backups[0] / "quarvix-server"),
              previous_node_sha256_);
}

TEST_F(PublishedRelease, ASignatureNotThePublishersIsRefusedBeforeAnyDownload) {
    serve_release(false);
    start_previous_node();

    const std::string refusal =
        "Mise à jour " + version_ + " refusée: la signature de l";  // "l'éditeur ne correspond"
    ASSERT_TRUE(e2e::wait_until(
        [&] { return dashboard_page("/?tab=logs").find(refusal) != std::string::npos; }, kLimit))
        << "the journal shows no refusal\n"
        << node_output();

    EXPECT_FALSE(sim_->requests_to("/updates/manifest.json").empty());
    EXPECT_TRUE(sim_->requests_to("/updates/" + package_.filename().string()).empty())
        << "the package was downloaded";
    EXPECT_TRUE(node_->running());
    EXPECT_EQ(support::crypto::sha256_file_hex(install() / "quarvix-server"),
              previous_node_sha256_);
    for (const std::string& version : heartbeat_versions(*sim_)) {
        EXPECT_EQ(version, QUARVIX_SOFTWARE_VERSION);
    }
}

}  // namespace

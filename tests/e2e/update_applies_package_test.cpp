// End to end: the real quarvix-server, installed with its quarvix-updater beside it, sees a
// newer version announced by the platform, downloads and verifies the package, hands over to
// the helper and ends with status 0; the helper replaces the installed files, keeps a backup
// and starts the new version. Under a service manager, the service follows the node through
// the whole update: the manager's main process is always a running node or the helper.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dashboard/http_probe.hpp"
#include "e2e/dashboard_port.hpp"
#include "e2e/fake_service_manager.hpp"
#include "platform_simulator.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "updater/platform_descriptor.hpp"
#include "updater/update_fixtures.hpp"

#ifdef QUARVIX_UPDATER_BINARY

namespace update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-the-update-test";

class NodeUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(served());
        fs::create_directories(install());
        fs::create_directories(temp());
        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = kBootstrapToken;
        options.work_dir = scratch_ / "sim";
        options.model.generate_tasks = false;
        options.model.updates_dir = served();
        sim_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        sim_->start();
    }
    void TearDown() override { sim_->stop(); }

    fs::path served() const { return scratch_ / "served"; }
    fs::path install() const { return scratch_ / "install"; }
    fs::path temp() const { return scratch_ / "tmp"; }
    fs::path restarted() const { return scratch_ / "restarted"; }

    // The new version of the node: a program that records that it ran, and where.
    std::string new_node() const {
        return "#!/bin/sh\n{ echo 'version 1.2.0'; pwd; } > '" + restarted().string() +
               ".tmp' && mv '" + restarted().string() + ".tmp' '" + restarted().string() + "'\n";
    }

    // The platform offers 1.2.0 as `package`, a file of served(), through its manifest.
    void offer_release(const fs::path& package) {
        const std::string key = updater::current_platform_descriptor().key;
        write_bytes(served() / "manifest.json",
                    Json{{"latest_version", "1.2.0"},
                         {"packages",
                          {{key,
                            {{"url", sim_->base_url() + "/updates/" + package.filename().string()},
                             {"sha256", support::crypto::sha256_file_hex(package)}}}}}}
                        .dump());
        sim_->model().set_software_offer(
            platform_sim::SoftwareOffer{"1.2.0", "", "/updates/manifest.json", ""});
    }

    ScratchDir scratch_;
    std::unique_ptr<platform_sim::PlatformSimulator> sim_;
};

TEST_F(NodeUpdate, TheNodeUpdatesItselfAndTheNewVersionStarts) {
    // The installed release: the real node and the real helper.
    fs::copy_file(QUARVIX_SERVER_BINARY, install() / "quarvix-server");
    fs::copy_file(QUARVIX_UPDATER_BINARY, install() / "quarvix-updater");

    // The release the platform offers, laid out as the release package is.
    const std::string key = updater::current_platform_descriptor().key;
    const fs::path package = served() / ("serveur-stockage-1.2.0-" + key + ".zip");
    write_zip(package, {file_member("quarvix-server", new_node(), 0755),
                        file_member("quarvix-updater", read_bytes(QUARVIX_UPDATER_BINARY), 0755),
                        file_member("data/ca-bundle.pem", sim_->ca_pem())});
    const std::string package_url = sim_->base_url() + "/updates/" + package.filename().string();
    write_bytes(
        served() / "manifest.json",
        Json{{"latest_version", "1.2.0"},
             {"release_notes", "Corrections."},
             {"packages",
              {{key,
                {{"url", package_url}, {"sha256", support::crypto::sha256_file_hex(package)}}}}}}
            .dump());
    sim_->model().set_software_offer(
        platform_sim::SoftwareOffer{"1.2.0", "", "/updates/manifest.json", "Corrections."});

    // A folder another account made under the name every user once shared is no obstacle.
    if (::geteuid() == 0) {
        fs::create_directories(temp() / "quarvix-updater");
        ASSERT_EQ(::chown((temp() / "quarvix-updater").c_str(), 65534, 65534), 0);
    }

    ChildProgram node(
        {(install() / "quarvix-server").string()},
        program_environment(temp(),
                            {"QUARVIX_API_URL=" + sim_->base_url(),
                             "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
                             std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                             e2e::dashboard_port_setting()}),
        scratch_.path());

    const std::optional<int> status = node.wait_for_exit(120s);
    ASSERT_TRUE(status.has_value()) << "the node did not end\n" << node.output() << node.errors();
    ASSERT_EQ(*status, 0) << node.output() << node.errors();

    ASSERT_TRUE(wait_until([&] { return fs::exists(restarted()); }, 120s))
        << "the new version did not start";
    EXPECT_EQ(lines_of(read_bytes(restarted())),
              (std::vector<std::string>{"version 1.2.0", install().string()}));
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), new_node());
    EXPECT_EQ(read_bytes(install() / "data" / "ca-bundle.pem"), sim_->ca_pem());
    EXPECT_EQ(fs::status(install() / "quarvix-updater").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    // The previous node is kept in the backup, and the verified package in the downloads.
    std::vector<fs::path> backups(fs::directory_iterator(update_folder_in(temp()) / "backups"), {});
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(support::crypto::sha256_file_hex(backups[0] / "quarvix-server"),
              support::crypto::sha256_file_hex(QUARVIX_SERVER_BINARY));
    EXPECT_EQ(support::crypto::sha256_file_hex(update_folder_in(temp()) / "downloads" /
                                               package.filename()),
              support::crypto::sha256_file_hex(package));

    // The manifest and the package were fetched without the platform's credentials.
    for (const std::string& path :
         {std::string("/updates/manifest.json"), "/updates/" + package.filename().string()}) {
        const auto requests = sim_->requests_to(path);
        ASSERT_EQ(requests.size(), 1u) << path;
        EXPECT_EQ(requests[0].header("Authorization"), "") << path;
    }
}

// Another account took the user's own update folder name in the shared temporary directory
// (before the node's first update, after the directory was emptied at boot, say): the node
// tells the owner in its journal that it uses its private folder, then updates through it, and
// the helper it starts keeps the backup there too.
TEST_F(NodeUpdate, AnUpdateFolderTakenByAnotherAccountGivesWayToTheNodesPrivateOne) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another account needs root";
    }
    fs::copy_file(QUARVIX_SERVER_BINARY, install() / "quarvix-server");
    fs::copy_file(QUARVIX_UPDATER_BINARY, install() / "quarvix-updater");
    const fs::path taken = update_folder_in(temp());
    fs::create_directories(taken / "downloads");
    for (const fs::path& folder : {taken, taken / "downloads"}) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    // HOME is the test's temporary directory (program_environment).
    const fs::path private_folder = temp() / ".local" / "state" / "quarvix-updater";
    const std::vector<std::string> environment = program_environment(
        temp(), {"QUARVIX_API_URL=" + sim_->base_url(),
                 "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
                 std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                 e2e::dashboard_port_setting()});
    const std::string line = "Dossier de mise à jour refusé (il appartient à un autre "
                             "utilisateur) : " +
                             taken.string() + ". Les mises à jour passent par le dossier privé " +
                             private_folder.string() + ".";

    {
        // No update on offer yet: the owner reads the switch on the dashboard's journal.
        ChildProgram node({(install() / "quarvix-server").string()}, environment,
                          scratch_.path());
        dashboard_test::HttpProbe dashboard(e2e::dashboard_port());
        std::string journal;
        EXPECT_TRUE(wait_until(
            [&] {
                journal = dashboard.get("/?tab=logs").body;
                return journal.find("Les mises à jour passent par le dossier privé") !=
                       std::string::npos;
            },
            60s))
            << journal << node.output() << node.errors();
        EXPECT_NE(journal.find("Dossier de mise à jour refusé (il appartient à un autre "
                               "utilisateur) : "),
                  std::string::npos);
        EXPECT_NE(node.output().find("[WARNING] [UPDATE] " + line), std::string::npos)
            << node.output();
    }

    const std::string key = updater::current_platform_descriptor().key;
    const fs::path package = served() / ("serveur-stockage-1.2.0-" + key + ".zip");
    write_zip(package, {file_member("quarvix-server", new_node(), 0755)});
    offer_release(package);

    ChildProgram node({(install() / "quarvix-server").string()}, environment, scratch_.path());
    const std::optional<int> status = node.wait_for_exit(120s);
    ASSERT_TRUE(status.has_value()) << "the node did not end\n" << node.output() << node.errors();
    ASSERT_EQ(*status, 0) << node.output() << node.errors();
    ASSERT_TRUE(wait_until([&] { return fs::exists(restarted()); }, 120s))
        << "the new version did not start";
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), new_node());

    // The package, the helper's copy and the backup are all in the private folder, owner-only;
    // the other account's folder holds nothing of the node's.
    EXPECT_EQ(support::crypto::sha256_file_hex(private_folder / "downloads" / package.filename()),
              support::crypto::sha256_file_hex(package));
    const std::vector<fs::path> backups(fs::directory_iterator(private_folder / "backups"), {});
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(support::crypto::sha256_file_hex(backups[0] / "quarvix-server"),
              support::crypto::sha256_file_hex(QUARVIX_SERVER_BINARY));
    EXPECT_EQ(fs::status(private_folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(taken / "downloads"));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(taken), {}),
              std::vector<fs::path>{taken / "downloads"});
}

// The notifications of a systemd service (Type=notify, NotifyAccess=all, a watchdog) through
// a whole update of the real binaries: the node says READY, hands the service to the helper,
// the helper hands it to the new node it started, which says READY and feeds the watchdog it
// inherited; no main process ever ends except the new node when it crashes, which the manager
// sees (and would restart).
TEST_F(NodeUpdate, TheServiceManagerFollowsTheNodeThroughTheUpdate) {
    fs::copy_file(QUARVIX_SERVER_BINARY, install() / "quarvix-server");
    fs::copy_file(QUARVIX_UPDATER_BINARY, install() / "quarvix-updater");
    // The new release's node is the real one as well, reporting version 1.2.0 (so that it
    // stays put). Its program is laid beside the installed one beforehand, which keeps the
    // package small: the package brings the start script that runs it in its own process.
    fs::copy_file(QUARVIX_SERVER_BINARY, install() / "quarvix-server.bin");
    const std::string key = updater::current_platform_descriptor().key;
    const fs::path package = served() / ("serveur-stockage-1.2.0-" + key + ".zip");
    write_zip(package,
              {file_member("quarvix-server",
                           "#!/bin/sh\nQUARVIX_SERVER_VERSION=1.2.0 exec \"$0.bin\"\n", 0755)});
    offer_release(package);

    e2e::FakeServiceManager manager(scratch_ / "notify");
    const long long first = manager.start(
        {(install() / "quarvix-server").string()},
        program_environment(temp(),
                            {"QUARVIX_API_URL=" + sim_->base_url(),
                             "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
                             std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                             e2e::dashboard_port_setting()}),
        scratch_ / "first-node.out", std::chrono::minutes(10));

    using Events = std::vector<e2e::ServiceEvent>;
    const auto said = [](const Events& events, long long sender, const std::string& line) {
        for (const e2e::ServiceEvent& event : events) {
            if (event.kind == e2e::ServiceEvent::Kind::notification && event.pid == sender &&
                ("\n" + event.text + "\n").find("\n" + line + "\n") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // The process that `sender` made the main one, or 0.
    const auto handed_to = [](const Events& events, long long sender) -> long long {
        for (const e2e::ServiceEvent& event : events) {
            const std::size_t at = ("\n" + event.text).find("\nMAINPID=");
            if (event.kind == e2e::ServiceEvent::Kind::notification && event.pid == sender &&
                at != std::string::npos) {
                const long long pid = std::stoll(event.text.substr(at + 8));
                if (pid != sender) {
                    return pid;
                }
            }
        }
        return 0;
    };

    // The node the helper started says READY and feeds the watchdog it inherited (the first
    // node's WATCHDOG_PID named the first node only).
    long long helper = 0;
    long long updated = 0;
    ASSERT_TRUE(manager.wait_for(
        [&](const Events& events) {
            helper = handed_to(events, first);
            updated = helper != 0 ? handed_to(events, helper) : 0;
            return updated != 0 && said(events, updated, "READY=1") &&
                   said(events, updated, "WATCHDOG=1");
        },
        std::chrono::seconds(100)))
        << manager.describe() << read_bytes(scratch_ / "first-node.out");

    const Events& events = manager.events();
    EXPECT_TRUE(said(events, first, "READY=1")) << manager.describe();
    EXPECT_NE(helper, first);
    EXPECT_NE(updated, helper);
    EXPECT_NE(updated, first);
    // The helper started the new release's node (the script kept its process).
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(updated) + "/exe"),
              install() / "quarvix-server.bin");
    EXPECT_EQ(manager.main_pid(), updated);
    EXPECT_TRUE(said(events, updated, "MAINPID=" + std::to_string(updated)));

    // The old node and the helper both ended well, neither as the main process.
    ASSERT_TRUE(manager.wait_for(
        [&](const Events& seen) {
            int ended = 0;
            for (const e2e::ServiceEvent& event : seen) {
                ended += event.kind == e2e::ServiceEvent::Kind::exit &&
                         (event.pid == first || event.pid == helper);
            }
            return ended == 2;
        },
        std::chrono::seconds(30)))
        << manager.describe();
    for (const e2e::ServiceEvent& event : manager.events()) {
        if (event.kind == e2e::ServiceEvent::Kind::exit) {
            EXPECT_FALSE(event.was_main) << manager.describe();
            if (event.pid == first || event.pid == helper) {
                EXPECT_EQ(event.status, 0) << manager.describe();
            }
        }
    }

    // The new node crashes: the manager sees its main process die (and would restart it).
    ASSERT_EQ(::kill(static_cast<pid_t>(updated), SIGKILL), 0);
    ASSERT_TRUE(manager.wait_for(
        [&](const Events& seen) {
            return !seen.empty() && seen.back().kind == e2e::ServiceEvent::Kind::exit &&
                   seen.back().pid == updated;
        },
        std::chrono::seconds(30)))
        << manager.describe();
    EXPECT_TRUE(manager.events().back().was_main);
    EXPECT_EQ(manager.events().back().status, 128 + SIGKILL);
    EXPECT_EQ(manager.main_pid(), 0);
}

}  // namespace
}  // namespace update_test

#endif  // QUARVIX_UPDATER_BINARY

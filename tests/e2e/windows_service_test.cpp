// The Windows installer and service under Wine: the MSI of the Windows build folder (its
// `msi` target) installs with `msiexec /i`, registers the service, makes the owner's settings
// file from its template and starts the service; the owner fills the settings file in and
// restarts the service through the service manager (`net stop` / `net start`), and its node
// heartbeats to the in-process simulator, stores a blob and serves its dashboard; an MSI of a
// higher version upgrades it in place, and the upgraded node gives the blob back; `msiexec /x`
// removes the service and the executables and leaves the storage folder and the settings file.
// Skipped when the Windows build, its installer source, wixl or Wine is missing.
//
// Where Wine's service manager differs from Windows': it runs every service as the prefix's one
// user (it ignores the service account, so the service's rights are not tested here); it ends
// the services with the prefix's last ordinary program (hence the persistent wineserver); it
// knows no recovery actions; its installer asks a service to stop and goes on without waiting
// (the MSI's own step, which waits for the service's process to end, is what keeps the upgrade
// and the removal from meeting a running node); and Wine keeps no DACL of its own (it maps one
// onto the Unix mode bits), so the settings file's DACL is checked only as far as the mode
// shows it. The test
// shares the Windows build's Wine prefix with windows_node_test.cpp through the same lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "e2e/dashboard_port.hpp"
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

constexpr const char* kBootstrapToken = "bootstrap-token-for-windows-service";
constexpr auto kLimit = std::chrono::seconds(180);

std::string windows_path(const fs::path& path) {
    return "Z:" + path.string();
}

class WindowsService : public ::testing::Test {
  protected:
    void SetUp() override {
        windows_build_ = QUARVIX_WINDOWS_BUILD_DIR;
        wxs_ = windows_build_ / "packaging" / "quarvix-server.wxs";
        if (std::string(QUARVIX_WINE).empty() || !fs::exists(wxs_) ||
            !fs::exists("/usr/bin/wixl")) {
            GTEST_SKIP() << "no Wine, wixl or Windows installer source (scripts/test --windows)";
        }
        prefix_lock_ = open((windows_build_ / "wineprefix.lock").c_str(),
                            O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(prefix_lock_, 0);
        ASSERT_EQ(flock(prefix_lock_, LOCK_EX), 0);
        install_ =
            std::make_unique<e2e::NodeInstall>("/tmp/qvix-windows-msi-XXXXXX", kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
        // A clean start: no Wine process of the prefix, no earlier install left (a run that
        // was cut short leaves its product registered).
        end_wine_processes();
        for (const std::string& product : installed_products()) {
            (void)wine({"msiexec", "/x", product, "/qn"});
        }
        end_wine_processes();
        fs::remove_all(install_dir());
        // What the service's node keeps in its account's profile: the update folder (with
        // the versions an earlier run blocked) and the history.
        const fs::path profile = windows_build_ / "wineprefix" / "drive_c" / "users";
        std::error_code error;
        for (const auto& user : fs::directory_iterator(profile, error)) {
            fs::remove_all(user.path() / "Temp" / "quarvix-updater", error);
            fs::remove_all(user.path() / "AppData" / "Local" / "quarvix-server", error);
        }
        // Wine counts services as system processes and ends them with the prefix's last
        // ordinary program: a persistent server keeps the service's node running between the
        // test's programs, as Windows keeps a service running with no one logged in.
        e2e::NodeProcess persist(wine_server(), {"-p"}, wine_environment());
        ASSERT_EQ(persist.wait_for_exit(std::chrono::seconds(60)), 0) << persist.output();
    }

    void TearDown() override {
        if (prefix_lock_ < 0) {
            return;
        }
        if (installed_) {
            (void)wine({"msiexec", "/x", msi_.string(), "/qn"});
        }
        end_wine_processes();
        fs::remove_all(install_dir());
        install_.reset();
        close(prefix_lock_);
    }

    fs::path install_dir() const {
        return windows_build_ / "wineprefix" / "drive_c" / "Program Files" / "Quarvix";
    }

    std::vector<std::string> wine_environment() const {
        return {"HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                "WINEPREFIX=" + (windows_build_ / "wineprefix").string(), "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml="};
    }

    // The node's settings, which reach the service through its settings file.
    std::vector<std::string> node_settings() const {
        return {"QUARVIX_API_URL=" + sim_->base_url(),
                "QUARVIX_API_CA_BUNDLE=" + windows_path(sim_->ca_file()),
                "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
                "QUARVIX_TASK_POLL_IDLE_SECONDS=3", e2e::dashboard_port_setting()};
    }

    // Runs a Windows program of the prefix to its end; its exit status (-1: did not end).
    int wine(const std::vector<std::string>& arguments) {
        e2e::NodeProcess run(QUARVIX_WINE, arguments, wine_environment(), root_ / "wine.txt");
        return run.wait_for_exit(kLimit).value_or(-1);
    }

    // The product codes of the node's installs registered in the prefix, from its registry
    // file: "[Software\\...\\Uninstall\\{CODE}] ..." sections naming the product.
    std::vector<std::string> installed_products() const {
        std::ifstream registry(windows_build_ / "wineprefix" / "system.reg");
        std::vector<std::string> products;
        const std::string marker = "\\\\Uninstall\\\\";
        std::string section;
        for (std::string line; std::getline(registry, line);) {
            if (line.starts_with("[")) {
                const std::size_t at = line.find(marker + "{");
                const std::size_t end = line.find('}', at);
                section = at == std::string::npos || end == std::string::npos
                              ? std::string()
                              : line.substr(at + marker.size(), end + 1 - at - marker.size());
            } else if (!section.empty() &&
                       line == "\"DisplayName\"=\"Serveur de stockage Quarvix\"") {
                products.push_back(section);
            }
        }
        return products;
    }

    static fs::path wine_server() {
        const fs::path server = fs::path(QUARVIX_WINE).parent_path() / "wineserver";
        return fs::exists(server) ? server : fs::path("/usr/bin/wineserver");
    }

    void end_wine_processes() {
        for (const char* option : {"-k", "-w"}) {
            e2e::NodeProcess stop(wine_server(), {option}, wine_environment());
            stop.wait_for_exit(std::chrono::seconds(60));
        }
    }

    // Makes the MSI of `version` from the Windows build's installer source.
    fs::path make_msi(const std::string& version) {
        const fs::path msi = root_ / ("quarvix-" + version + ".msi");
        e2e::NodeProcess wixl(
            "/usr/bin/wixl",
            {"-a", "x64", "-D", "Version=" + version, "-o", msi.string(), wxs_.string()},
            {"PATH=/usr/bin:/bin"}, root_ / "wixl.txt");
        EXPECT_EQ(wixl.wait_for_exit(kLimit), 0) << wixl.output();
        return msi;
    }

    // The dashboard's answer to a Windows program of the prefix (the service runs as the
    // prefix's user under Wine, so this is a caller of the node's account).
    bool dashboard_serves_windows_caller() {
        return dashboard_page().find("status 200\n") != std::string::npos;
    }

    // The status and body of the dashboard's page, as a Windows program of the prefix gets it.
    std::string dashboard_page(const std::string& path = "/") {
        const fs::path probe = windows_build_ / "tests" / "quarvix-dashboard-probe.exe";
        e2e::NodeProcess browser(QUARVIX_WINE,
                                 {probe.string(), std::to_string(e2e::dashboard_port()), path},
                                 wine_environment(), root_ / "probe.txt");
        return browser.wait_for_exit(kLimit) == 0 ? browser.output() : std::string();
    }

    // The journal of the service's node, as its page shows it: what it did, on a failure.
    std::string journal() {
        const std::string page = dashboard_page("/?tab=logs");
        const std::size_t at = page.find("class=\"journal");
        return at == std::string::npos ? page : page.substr(at);
    }

    std::size_t vault_objects() const {
        return e2e::object_files(install_dir() / "stockage" / ".qvix-vault" / "objects");
    }

    // The node processes of the install folder running under Wine.
    static int node_processes() {
        int count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            const std::string command((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
            if (command.find("Quarvix\\quarvix-server.exe") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    bool dashboard_listens() { return e2e::detail::port_is_free(e2e::dashboard_port()) == false; }

    std::size_t heartbeats() const { return sim_->requests_to("/api/servers/heartbeat").size(); }

    fs::path windows_build_;
    fs::path wxs_;
    fs::path msi_;
    bool installed_ = false;
    int prefix_lock_ = -1;
    fs::path root_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
};

TEST_F(WindowsService, InstallStopStartUpgradeAndUninstallKeepTheStorageFolder) {
    msi_ = make_msi("1.1.0");
    const fs::path upgrade = make_msi("1.1.1");

    // Installed and started. The installer made the owner's settings file from its template,
    // naming the installing account among the dashboard's users; the service's node has no
    // bootstrap token yet and waits.
    const fs::path log = root_ / "msi.log";
    ASSERT_EQ(wine({"msiexec", "/i", msi_.string(), "/qn", "/l*v", windows_path(log)}), 0);
    installed_ = true;
    EXPECT_TRUE(fs::exists(install_dir() / "quarvix-server.exe"));
    EXPECT_TRUE(fs::exists(install_dir() / "quarvix-updater.exe"));
    EXPECT_TRUE(fs::exists(install_dir() / "data" / "ca-bundle.pem"));
    const fs::path settings_file = install_dir() / "quarvix-server.env";
    ASSERT_TRUE(fs::exists(settings_file)) << "the installer's set-up made no settings file:\n"
                                           << test_support::read_bytes(log);
    std::string settings = test_support::read_bytes(settings_file);
    EXPECT_NE(settings.find("QUARVIX_SERVER_BOOTSTRAP_TOKEN=\n"), std::string::npos);
    EXPECT_NE(settings.find("\r\nQUARVIX_DASHBOARD_USERS="), std::string::npos) << settings;
    // Wine maps the file's DACL onto the Unix mode: no entry for other accounts.
    EXPECT_EQ(fs::status(settings_file).permissions() & fs::perms::others_all, fs::perms::none)
        << "the settings file, which holds the token, is open to every account";

    // The owner sets the platform's address and token, and restarts the service through the
    // service manager: the node heartbeats, stores a blob and answers its owner's browser.
    for (const std::string& entry : node_settings()) {
        settings += entry + "\n";
    }
    test_support::write_bytes(settings_file, settings);
    const long long store = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "blob-service"}},
        e2e::blob_content(300 * 1024, 29));
    ASSERT_EQ(wine({"net", "stop", "quarvix-server"}), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return !dashboard_listens(); }, kLimit))
        << "the node still listens after the service stopped";
    ASSERT_EQ(wine({"net", "start", "quarvix-server"}), 0);
    ASSERT_TRUE(e2e::wait_until([&] { return heartbeats() > 0; }, kLimit))
        << "the service's node did not heartbeat";
    ASSERT_TRUE(e2e::wait_until([&] { return dashboard_serves_windows_caller(); }, kLimit));
    ASSERT_TRUE(e2e::wait_until(
        [&] { return e2e::finished_task(sim_->model(), store).has_value(); }, kLimit));
    ASSERT_TRUE(e2e::task_completed(sim_->model(), store))
        << e2e::finished_task(sim_->model(), store)->dump();
    const fs::path storage = install_dir() / "stockage";
    ASSERT_EQ(vault_objects(), 1u) << "the blob is not in the install folder's vault";
    test_support::write_bytes(storage / "marker-of-the-owner", "kept");

    // Upgraded in place: the newer product replaces the older, the service runs again, the
    // storage folder is the same.
    ASSERT_EQ(wine({"msiexec", "/i", upgrade.string(), "/qn"}), 0);
    msi_ = upgrade;
    EXPECT_TRUE(e2e::wait_until([&] { return dashboard_serves_windows_caller(); }, kLimit));
    EXPECT_EQ(test_support::read_bytes(storage / "marker-of-the-owner"), "kept");
    // The upgraded service's node gives the blob back intact, then deletes it.
    ASSERT_NO_FATAL_FAILURE(e2e::return_then_delete(
        sim_->model(), "blob-service",
        [&](const std::function<bool()>& done) { return e2e::wait_until(done, kLimit); },
        [&] { return vault_objects(); }, [&] { return journal(); }));

    // Removed: no service, no executables; the storage folder stays.
    ASSERT_EQ(wine({"msiexec", "/x", upgrade.string(), "/qn"}), 0);
    installed_ = false;
    EXPECT_TRUE(e2e::wait_until([&] { return !dashboard_listens(); }, kLimit));
    EXPECT_FALSE(fs::exists(install_dir() / "quarvix-server.exe"));
    EXPECT_FALSE(fs::exists(install_dir() / "quarvix-updater.exe"));
    EXPECT_NE(wine({"net", "start", "quarvix-server"}), 0) << "the service is still registered";
    EXPECT_EQ(test_support::read_bytes(storage / "marker-of-the-owner"), "kept");
    EXPECT_TRUE(fs::is_directory(storage / ".qvix-vault"));
    EXPECT_TRUE(fs::exists(install_dir() / "quarvix-server.env")) << "the owner's settings went";
}

// An automatic update under the service: the service's node hands over to the helper and ends,
// the helper applies the package and starts the service again through the service manager, and
// the service runs the new files, one node at a time.
TEST_F(WindowsService, AnAutomaticUpdateRestartsTheServiceOnTheNewFiles) {
    msi_ = make_msi("1.1.0");
    fs::create_directories(install_dir());
    std::string settings;
    for (const std::string& entry : node_settings()) {
        settings += entry + "\n";
    }
    test_support::write_bytes(install_dir() / "quarvix-server.env", settings);

    const fs::path served = install_->served();
    const fs::path package = served / "serveur-stockage-1.2.0-windows-x86_64.zip";
    const fs::path programs = windows_build_ / "src";
    update_test::write_zip(
        package,
        {update_test::file_member("quarvix-server.exe",
                                  test_support::read_bytes(programs / "quarvix-server.exe")),
         update_test::file_member("quarvix-updater.exe",
                                  test_support::read_bytes(programs / "quarvix-updater.exe")),
         update_test::file_member("data/ca-bundle.pem", sim_->ca_pem()),
         update_test::file_member("NOTES-1.2.0.txt", "Version 1.2.0 pour Windows.")});
    test_support::write_bytes(
        served / "manifest.json",
        Json{{"latest_version", "1.2.0"},
             {"packages",
              {{"windows-x86_64",
                {{"url", sim_->base_url() + "/updates/" + package.filename().string()},
                 {"sha256", support::crypto::sha256_file_hex(package)}}}}}}
            .dump());
    sim_->model().set_software_offer(
        platform_sim::SoftwareOffer{"1.2.0", "", "/updates/manifest.json", "Corrections."});

    // Installed while the update is on offer: the installer waits to see the service it
    // started running, so the new node must not hand over to its helper at once (the install
    // would then be rolled back as a failed start); it takes the update a little later.
    const fs::path log = root_ / "msi.log";
    ASSERT_EQ(wine({"msiexec", "/i", msi_.string(), "/qn", "/l*v", windows_path(log)}), 0)
        << test_support::read_bytes(log);
    installed_ = true;
    ASSERT_TRUE(
        e2e::wait_until([&] { return fs::exists(install_dir() / "NOTES-1.2.0.txt"); }, kLimit))
        << "the helper did not apply the package\n"
        << journal() << dashboard_page();
    // The restarted node is the same program: with the offer withdrawn it stays put.
    sim_->model().set_software_offer(platform_sim::SoftwareOffer{});
    const std::size_t heartbeats_before = heartbeats();
    ASSERT_TRUE(e2e::wait_until([&] { return heartbeats() > heartbeats_before; }, kLimit))
        << "the service did not start again after the update";
    EXPECT_TRUE(e2e::wait_until([&] { return dashboard_serves_windows_caller(); }, kLimit));
    EXPECT_EQ(test_support::read_bytes(install_dir() / "data" / "ca-bundle.pem"), sim_->ca_pem());
    EXPECT_EQ(node_processes(), 1) << "not one node running after the update";
    // Still the service: the service manager stops it.
    ASSERT_EQ(wine({"net", "stop", "quarvix-server"}), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return node_processes() == 0; }, kLimit));
}

}  // namespace

// The Windows installer and service under Wine: the MSI of the Windows build folder (its
// `msi` target) installs with `msiexec /i`, registers the service and starts it, and the node
// it runs heartbeats to the in-process simulator and serves its dashboard; the service stops
// and starts through the service manager (`net stop` / `net start`); an MSI of a higher version
// upgrades it in place, keeping the storage folder; `msiexec /x` removes the service and the
// executables and leaves the storage folder. Skipped when the Windows build, its MSI, wixl or
// Wine is missing.
//
// Wine's service manager runs every service as the prefix's one user (it ignores the service
// account). It shares the Windows build's Wine
// prefix with windows_node_test.cpp through the same lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/file_bytes.hpp"
#include "e2e/dashboard_port.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"

namespace {

namespace fs = std::filesystem;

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
        // A clean start: no Wine process of the prefix, no earlier install left.
        end_wine_processes();
        fs::remove_all(install_dir());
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
        return {"HOME=" + root_.string(),
                "PATH=/usr/bin:/bin",
                "WINEPREFIX=" + (windows_build_ / "wineprefix").string(),
                "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml=",
                "QUARVIX_API_URL=" + sim_->base_url(),
                "QUARVIX_API_CA_BUNDLE=" + windows_path(sim_->ca_file()),
                "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
                "QUARVIX_TASK_POLL_IDLE_SECONDS=3",
                e2e::dashboard_port_setting()};
    }

    // Runs a Windows program of the prefix to its end; its exit status (-1: did not end).
    int wine(const std::vector<std::string>& arguments) {
        e2e::NodeProcess run(QUARVIX_WINE, arguments, wine_environment(), root_ / "wine.txt");
        return run.wait_for_exit(kLimit).value_or(-1);
    }

    void end_wine_processes() {
        const fs::path server = fs::path(QUARVIX_WINE).parent_path() / "wineserver";
        for (const char* option : {"-k", "-w"}) {
            e2e::NodeProcess stop(fs::exists(server) ? server : fs::path("/usr/bin/wineserver"),
                                  {option}, wine_environment());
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
        const fs::path probe = windows_build_ / "tests" / "quarvix-dashboard-probe.exe";
        e2e::NodeProcess browser(QUARVIX_WINE,
                                 {probe.string(), std::to_string(e2e::dashboard_port()), "/"},
                                 wine_environment(), root_ / "probe.txt");
        return browser.wait_for_exit(kLimit) == 0 &&
               browser.output().find("status 200\n") != std::string::npos;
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

// Disabled: Wine's service manager does not pass the installer's environment to the service,
// so the node it runs reaches the default platform and port rather than the simulator's; the
// settings must reach the service another way before this runs.
TEST_F(WindowsService, DISABLED_InstallStopStartUpgradeAndUninstallKeepTheStorageFolder) {
    msi_ = make_msi("1.1.0");
    const fs::path upgrade = make_msi("1.1.1");

    // Installed and started: the node heartbeats and answers its owner's browser.
    ASSERT_EQ(wine({"msiexec", "/i", msi_.string(), "/qn"}), 0);
    installed_ = true;
    EXPECT_TRUE(fs::exists(install_dir() / "quarvix-server.exe"));
    EXPECT_TRUE(fs::exists(install_dir() / "quarvix-updater.exe"));
    EXPECT_TRUE(fs::exists(install_dir() / "data" / "ca-bundle.pem"));
    ASSERT_TRUE(e2e::wait_until([&] { return heartbeats() > 0; }, kLimit))
        << "the service's node did not heartbeat";
    ASSERT_TRUE(e2e::wait_until([&] { return dashboard_serves_windows_caller(); }, kLimit));
    const fs::path storage = install_dir() / "stockage";
    ASSERT_TRUE(fs::is_directory(storage / ".qvix-vault")) << "the node made no vault";
    test_support::write_bytes(storage / "marker-of-the-owner", "kept");

    // Stopped and started through the service manager.
    ASSERT_EQ(wine({"net", "stop", "quarvix-server"}), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return !dashboard_listens(); }, kLimit))
        << "the node still listens after the service stopped";
    ASSERT_EQ(wine({"net", "start", "quarvix-server"}), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return dashboard_serves_windows_caller(); }, kLimit));

    // Upgraded in place: the newer product replaces the older, the service runs again, the
    // storage folder is the same.
    ASSERT_EQ(wine({"msiexec", "/i", upgrade.string(), "/qn"}), 0);
    msi_ = upgrade;
    EXPECT_TRUE(e2e::wait_until([&] { return dashboard_serves_windows_caller(); }, kLimit));
    EXPECT_EQ(test_support::read_bytes(storage / "marker-of-the-owner"), "kept");
    EXPECT_TRUE(fs::is_directory(storage / ".qvix-vault"));

    // Removed: no service, no executables; the storage folder stays.
    ASSERT_EQ(wine({"msiexec", "/x", upgrade.string(), "/qn"}), 0);
    installed_ = false;
    EXPECT_TRUE(e2e::wait_until([&] { return !dashboard_listens(); }, kLimit));
    EXPECT_FALSE(fs::exists(install_dir() / "quarvix-server.exe"));
    EXPECT_FALSE(fs::exists(install_dir() / "quarvix-updater.exe"));
    EXPECT_NE(wine({"net", "start", "quarvix-server"}), 0) << "the service is still registered";
    EXPECT_EQ(test_support::read_bytes(storage / "marker-of-the-owner"), "kept");
    EXPECT_TRUE(fs::is_directory(storage / ".qvix-vault"));
}

}  // namespace

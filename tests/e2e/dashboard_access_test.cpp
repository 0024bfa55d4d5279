// Who may drive the real node's dashboard on 127.0.0.1. Another account of the machine
// ("nobody", or an id no user has) gets 403 and changes nothing: no withdrawal, no settings
// pushed to the platform, no journal cleared. A node run as a service under an account of its
// own (here "nobody", started through setpriv) answers that account, root, and the accounts
// named in QUARVIX_DASHBOARD_USERS, and nobody else. A POST whose body is not an urlencoded
// form gets 415 and changes nothing.
//
// Switching accounts needs root: elsewhere the tests are skipped with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/account_client.hpp"
#include "dashboard/http_probe.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "platform_simulator.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBootstrapToken = "bootstrap-token-for-dashboard-access-e2e";
constexpr const char* kFinalize = "/api/servers/decommission-finalize";
constexpr const char* kRequest = "/api/servers/decommission-request";
constexpr const char* kProfile = "/api/servers/profile";
constexpr const char* kForm = "application/x-www-form-urlencoded";
// An account id that no user of the machine has.
constexpr dashboard_test::Account kStranger{4242, 4242};

using dashboard_test::Account;
using dashboard_test::AccountAnswer;
using dashboard_test::raw_request;
using dashboard_test::send_as;
using e2e::NodeProcess;
using e2e::wait_until;

const std::string kForeignAccountText =
    "Accès refusé : ce panneau local n'est ouvert qu'au compte qui fait tourner le serveur de "
    "stockage, à l'administrateur et aux comptes nommés dans QUARVIX_DASHBOARD_USERS.";

class DashboardAccessBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "switching accounts needs root; these tests run as uid " << geteuid();
        }
        const auto nobody = dashboard_test::account_named("nobody");
        if (!nobody) {
            GTEST_SKIP() << "this machine has no account \"nobody\"";
        }
        nobody_ = *nobody;
        install_ = std::make_unique<e2e::NodeInstall>("/tmp/qvix-dashboard-access-XXXXXX",
                                                      kBootstrapToken);
        root_ = install_->root();
        sim_ = &install_->simulator();
    }

    void TearDown() override {
        node_.reset();
        install_.reset();
    }

    std::vector<std::string> environment(const std::string& dashboard_users) const {
        std::vector<std::string> values = {
            "QUARVIX_API_URL=" + sim_->base_url(),
            "QUARVIX_API_CA_BUNDLE=" + sim_->ca_file().string(),
            std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
            "HOME=" + root_.string(), "TMPDIR=" + (root_ / "tmp").string(),
            "PATH=/usr/bin:/bin"};
        if (!dashboard_users.empty()) {
            values.push_back("QUARVIX_DASHBOARD_USERS=" + dashboard_users);
        }
        return values;
    }

    // The node as the test's own account; returns once its dashboard answers.
    void start_node(const std::string& dashboard_users = "") {
        node_ = std::make_unique<NodeProcess>(install_->program(), environment(dashboard_users),
                                              root_ / "node-output.txt");
        wait_for_dashboard(Account{geteuid(), getegid()});
    }

    // The node as "nobody", as a service account would run it: the whole stage belongs to that
    // account, and setpriv takes it before the node starts.
    void start_node_as_nobody(const std::string& dashboard_users = "") {
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            ASSERT_EQ(lchown(entry.path().c_str(), nobody_.uid, nobody_.gid), 0) << entry.path();
        }
        ASSERT_EQ(chown(root_.c_str(), nobody_.uid, nobody_.gid), 0);
        const fs::path launcher = root_ / "as-nobody.sh";
        std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid="
                                << nobody_.uid << " --regid=" << nobody_.gid
                                << " --clear-groups " << install_->program().string() << "\n";
        fs::permissions(launcher, fs::perms::owner_all);
        node_ = std::make_unique<NodeProcess>(launcher, environment(dashboard_users),
                                              root_ / "launcher-output.txt");
        wait_for_dashboard(Account{0, 0});
    }

    void wait_for_dashboard(const Account& account) {
        AccountAnswer page;
        ASSERT_TRUE(wait_until(
            [&] {
                page = get_as(account);
                return page.status == 200 || !node_->running();
            },
            std::chrono::seconds(30)))
            << node_->output();
        ASSERT_EQ(page.status, 200) << page.reason << page.raw << node_->output();
    }

    AccountAnswer get_as(const Account& account) {
        const int port = e2e::dashboard_port();
        return send_as(account, port, raw_request("GET", port));
    }

    AccountAnswer post_as(const Account& account, const std::string& type,
                          const std::string& body) {
        const int port = e2e::dashboard_port();
        return send_as(account, port, raw_request("POST", port, type, body));
    }

    Account nobody_;
    fs::path root_;
    std::unique_ptr<e2e::NodeInstall> install_;
    platform_sim::PlatformSimulator* sim_ = nullptr;
    std::unique_ptr<NodeProcess> node_;
};

TEST_F(DashboardAccessBinary, AnotherAccountCannotDriveTheNode) {
    start_node();
    if (HasFatalFailure()) {
        return;
    }
    // Let the agent's start-up exchanges settle, then count only what the dashboard would do.
    ASSERT_TRUE(sim_->wait_for_requests("/api/servers/heartbeat", 1, std::chrono::seconds(30)));
    sim_->clear_requests();

    for (const Account& other : {nobody_, kStranger}) {
        SCOPED_TRACE("uid " + std::to_string(other.uid));
        const std::vector<std::pair<std::string, std::string>> posts = {
            {kForm, "finalize_decommission=1"},
            {kForm, "request_decommission=1&decommission_note=vol"},
            {kForm, "save_config=1&server_name=Vol&storage_directory=%2F&storage_limit_gb=1"},
            {kForm, "save_pairing_code=1&pairing_code=VOLE"},
            {kForm, "clear_logs=1"},
        };
        for (const auto& [type, body] : posts) {
            SCOPED_TRACE(body);
            const AccountAnswer answer = post_as(other, type, body);
            if (!answer.switched) {
                GTEST_SKIP() << answer.reason;
            }
            EXPECT_EQ(answer.status, 403) << answer.raw;
            EXPECT_EQ(answer.body(), kForeignAccountText);
        }
        const AccountAnswer page = get_as(other);
        EXPECT_EQ(page.status, 403);
        EXPECT_EQ(page.body().find("Panneau local"), std::string::npos);
    }
    EXPECT_TRUE(sim_->requests_to(kFinalize).empty());
    EXPECT_TRUE(sim_->requests_to(kRequest).empty());
    EXPECT_TRUE(sim_->requests_to(kProfile).empty());

    // The owner's own page still shows the journal the others could not clear, and the
    // owner's own actions are taken.
    dashboard_test::HttpProbe owner(e2e::dashboard_port());
    const auto logs = owner.get("/?tab=logs");
    EXPECT_EQ(logs.status, 200);
    EXPECT_NE(logs.body.find("Agent serveur de stockage démarré"), std::string::npos);
    EXPECT_EQ(owner.post({{"clear_logs", "1"}}).status, 302);

    // A body of another type, even from the owner, changes nothing.
    const Account own{geteuid(), getegid()};
    const AccountAnswer multipart =
        post_as(own, "multipart/form-data; boundary=b",
                "--b\r\nContent-Disposition: form-data; name=\"server_name\"\r\n\r\nX\r\n--b--\r\n");
    EXPECT_EQ(multipart.status, 415) << multipart.raw;
    EXPECT_EQ(post_as(own, "application/json", R"({"finalize_decommission":"1"})").status, 415);
    EXPECT_TRUE(sim_->requests_to(kProfile).empty()) << "no empty settings were pushed";
    EXPECT_TRUE(sim_->requests_to(kFinalize).empty());
}

TEST_F(DashboardAccessBinary, AServiceNodeAnswersItsAccountRootAndTheNamedAccounts) {
    start_node_as_nobody();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    const AccountAnswer own = get_as(nobody_);
    if (!own.switched) {
        GTEST_SKIP() << own.reason;
    }
    EXPECT_EQ(own.status, 200) << "the node's own account";
    EXPECT_EQ(get_as(Account{0, 0}).status, 200) << "root";
    const AccountAnswer stranger = get_as(kStranger);
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body(), kForeignAccountText);
    EXPECT_EQ(post_as(kStranger, kForm, "finalize_decommission=1").status, 403);
    EXPECT_TRUE(sim_->requests_to(kFinalize).empty());

    // The owner names their account for the service node: it is let in, and only it.
    node_->stop(SIGTERM);
    start_node_as_nobody(std::to_string(kStranger.uid) + ",compte-inconnu");
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(get_as(kStranger).status, 200);
    EXPECT_EQ(post_as(kStranger, kForm, "clear_logs=1").status, 302);
    EXPECT_EQ(get_as(Account{4343, 4343}).status, 403);
}

}  // namespace

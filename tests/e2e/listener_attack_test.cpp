// The node's listeners under attack, against the real executables: the development build and
// the portable release that owners run. A program of another account of the machine ("nobody",
// which may not use the dashboard), or a caller of the metrics listener without its token,
// sends what a hostile program would: a request line that never ends, 100 000 headers, a
// 1 GiB head, 1 000 connections that send one byte a second, 2 000 that send nothing. Through
// each, the node stays within a few MiB of its idle resident memory (its peak, VmHWM, is
// read after the attack), never exits, and answers its owner's GET / with the page.
//
// Starting the attacker under another account needs root (setpriv): elsewhere the suite is
// skipped with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dashboard/account_client.hpp"
#include "dashboard/http_probe.hpp"
#include "e2e/dashboard_port.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "updater/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBootstrapToken = "bootstrap-token-for-listener-attack-e2e";
constexpr const char* kMetricsToken = "metrics-token-for-the-attack-suite";
// How far above its idle resident memory the node may peak while attacked.
constexpr long kAllowedGrowthKiB = 8 * 1024;

// Under AddressSanitizer the node keeps freed memory in quarantine and each connection costs
// many times its usual time: there the memory bound is not measured and a fifth of the
// connections are held (the plain run holds them all and measures).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

enum class Build { development, release };
enum class Listener { dashboard, metrics };

struct Attack {
    const char* name;  // the attacker's first argument
    int connections;   // for "slow" and "idle"
};

const Attack kAttacks[] = {
    {"unended-line", 0}, {"headers", 0}, {"huge-head", 0}, {"slow", 1000}, {"idle", 2000},
};

struct Case {
    Build build;
    Listener listener;
    Attack attack;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::string(info.param.build == Build::release ? "Release" : "Development") +
                       (info.param.listener == Listener::dashboard ? "Dashboard" : "Metrics");
    for (const char* c = info.param.attack.name; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (Build build : {Build::development, Build::release}) {
        for (Listener listener : {Listener::dashboard, Listener::metrics}) {
            for (const Attack& attack : kAttacks) {
                cases.push_back({build, listener, attack});
            }
        }
    }
    return cases;
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The attacker started under `account` through setpriv, with pipes on its standard input
// (closed to end a held attack) and output (its report lines).
class Attacker {
  public:
    Attacker(const dashboard_test::Account& account, const std::vector<std::string>& arguments) {
        int input[2];
        int output[2];
        if (pipe(input) != 0 || pipe(output) != 0) {
            return;
        }
        std::vector<std::string> command = {"/usr/bin/setpriv",
                                            "--reuid=" + std::to_string(account.uid),
                                            "--regid=" + std::to_string(account.gid),
                                            "--clear-groups", QUARVIX_LISTENER_ATTACKER};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& part : command) {
            argv.push_back(part.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            close(input[1]);
            close(output[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        to_attacker_ = input[1];
        from_attacker_ = fdopen(output[0], "r");
    }
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;
    ~Attacker() {
        end_hold();
        if (from_attacker_ != nullptr) {
            std::fclose(from_attacker_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The attacker's next report line ("" once it ended without one).
    std::string next_line() {
        char line[256];
        if (from_attacker_ == nullptr || std::fgets(line, sizeof(line), from_attacker_) == nullptr) {
            return "";
        }
        return line;
    }

    void end_hold() {
        if (to_attacker_ >= 0) {
            close(to_attacker_);
            to_attacker_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int to_attacker_ = -1;
    FILE* from_attacker_ = nullptr;
};

class ListenerAttack : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the attacker runs under another account: these tests need root";
        }
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        const auto nobody = dashboard_test::account_named("nobody");
        if (!nobody) {
            GTEST_SKIP() << "this machine has no account \"nobody\"";
        }
        nobody_ = *nobody;
        fs::path server = QUARVIX_SERVER_BINARY;
        if (GetParam().build == Build::release) {
            const fs::path package = fs::path(QUARVIX_RELEASE_BUILD_DIR) / "packages" /
                                     ("serveur-stockage-" + std::string(QUARVIX_SOFTWARE_VERSION) +
                                      "-linux-x86_64.zip");
            if (!fs::exists(package)) {
                GTEST_SKIP() << "no release package " << package
                             << " (scripts/test --release makes one)";
            }
            char pattern[] = "/tmp/qvix-attack-release-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            unpacked_ = pattern;
            updater::extract_zip_archive(package, unpacked_);
            server = unpacked_ / "quarvix-server";
        }
        install_ = std::make_unique<e2e::NodeInstall>("/tmp/qvix-attack-XXXXXX", kBootstrapToken,
                                                      server);
        metrics_port_ = e2e::detail::take_test_port();
        auto& sim = install_->simulator();
        const fs::path root = install_->root();
        node_ = std::make_unique<e2e::NodeProcess>(
            install_->program(),
            std::vector<std::string>{
                "QUARVIX_API_URL=" + sim.base_url(),
                "QUARVIX_API_CA_BUNDLE=" + sim.ca_file().string(),
                std::string("QUARVIX_SERVER_BOOTSTRAP_TOKEN=") + kBootstrapToken,
                "QUARVIX_METRICS_LISTEN=127.0.0.1:" + std::to_string(metrics_port_),
                std::string("QUARVIX_METRICS_TOKEN=") + kMetricsToken,
                "HOME=" + root.string(), "TMPDIR=" + (root / "tmp").string(),
                "PATH=/usr/bin:/bin"},
            root / "node-output.txt");
        ASSERT_TRUE(e2e::wait_until([this] { return owner_page() == 200 || !node_->running(); },
                                    std::chrono::seconds(30)))
            << node_->output();
        ASSERT_TRUE(node_->running()) << node_->output();
        // The idle figure once the page has been built a few times; the peak starts from it.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(owner_page(), 200);
        }
        idle_kib_ = status_kib(node_->pid(), "VmRSS");
        std::ofstream(fs::path("/proc") / std::to_string(node_->pid()) / "clear_refs") << "5";
    }

    void TearDown() override {
        node_.reset();
        install_.reset();
        if (!unpacked_.empty()) {
            std::error_code ignored;
            fs::remove_all(unpacked_, ignored);
        }
    }

    long owner_page() const {
        return dashboard_test::HttpProbe(e2e::dashboard_port())
            .get("/", {{"Host", "127.0.0.1:" + std::to_string(e2e::dashboard_port())}})
            .status;
    }

    int target_port() const {
        return GetParam().listener == Listener::dashboard ? e2e::dashboard_port() : metrics_port_;
    }

    dashboard_test::Account nobody_;
    fs::path unpacked_;
    std::unique_ptr<e2e::NodeInstall> install_;
    std::unique_ptr<e2e::NodeProcess> node_;
    int metrics_port_ = 0;
    long idle_kib_ = 0;
};

TEST_P(ListenerAttack, TheNodeStaysSmallAliveAndAnswersItsOwner) {
    const Attack& attack = GetParam().attack;
    std::vector<std::string> arguments = {attack.name, std::to_string(target_port())};
    if (attack.connections > 0) {
        arguments.push_back(std::to_string(kSanitized ? attack.connections / 5
                                                      : attack.connections));
    }
    Attacker attacker(nobody_, arguments);
    const std::string report = attacker.next_line();
    ASSERT_FALSE(report.empty()) << "the attacker ended without a report";
    if (attack.connections > 0) {
        // The connections are held while the owner asks for the page, several times.
        ASSERT_EQ(report.rfind("ready ", 0), 0u) << report;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(owner_page(), 200) << "the owner's page while the connections are held";
        }
        attacker.end_hold();
        const std::string held = attacker.next_line();
        EXPECT_EQ(held.rfind("held ", 0), 0u) << held;
        if (GetParam().listener == Listener::dashboard) {
            // Another account's connections are closed before any byte of them is read.
            EXPECT_EQ(held, "held 0\n") << "connections of another account left open";
        }
    } else {
        ASSERT_EQ(report.rfind("sent ", 0), 0u) << report;
        long long sent = 0;
        int status = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "sent %lld answer %d", &sent, &status), 2);
        // Far from all of the attack was taken: the listener stopped it early.
        EXPECT_LT(sent, 64LL * 1024 * 1024) << report;
        if (GetParam().listener == Listener::dashboard) {
            EXPECT_TRUE(status == 0 || status == 403) << report;
        } else {
            EXPECT_TRUE(status == 0 || status == 400 || status == 414 || status == 431) << report;
        }
        EXPECT_EQ(owner_page(), 200) << "the owner's page after the attack";
    }
    ASSERT_TRUE(node_->running()) << node_->output();
    const long peak_kib = status_kib(node_->pid(), "VmHWM");
    std::printf("%s: idle %ld KiB, peak under attack %ld KiB (%+ld KiB); attacker: %s",
                case_name({GetParam(), 0}).c_str(), idle_kib_, peak_kib, peak_kib - idle_kib_,
                report.c_str());
    if (!kSanitized) {
        EXPECT_LT(peak_kib - idle_kib_, kAllowedGrowthKiB)
            << "idle " << idle_kib_ << " KiB, peak under attack " << peak_kib << " KiB";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryListenerAndAttack, ListenerAttack,
                         ::testing::ValuesIn(all_cases()), case_name);

}  // namespace

// The fleet files with the real tools: the alert rules pass their unit tests under promtool;
// Debian's prometheus scrapes two real nodes through their metrics listeners (one over plain
// HTTP, one over TLS from the owner's files, both with the bearer token) and every rule's
// expression and every panel query of the Grafana dashboard returns a series for each node; a
// live node's exposition passes `promtool check metrics`. And the real node stops start-up
// with a clear message on a metrics listener that cannot serve. Skipped, saying why, only
// where prometheus or promtool is missing (scripts/install-deps installs them).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "certificate_authority.hpp"
#include "dashboard/http_probe.hpp"
#include "e2e/dashboard_port.hpp"
#include "e2e/node_install.hpp"
#include "e2e/node_process.hpp"
#include "support/json_values.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bootstrap-token-for-fleet-e2e";
constexpr const char* kMetricsToken = "fleet-metrics-token-5c1e0b7d93a2";

const fs::path kPrometheusDir = fs::path(QUARVIX_SOURCE_DIR) / "packaging" / "prometheus";
const fs::path kDashboardFile =
    fs::path(QUARVIX_SOURCE_DIR) / "packaging" / "grafana" / "quarvix-fleet.json";

// The tool's path, or empty when it is not installed.
fs::path tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (fs::exists(fs::path(dir) / name)) {
            return fs::path(dir) / name;
        }
    }
    return {};
}

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs a shell command line (tools, fixed paths); its output and error together.
ToolRun run(const std::string& command) {
    ToolRun result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void write_owner_only(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

std::string percent_encoded(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

TEST(FleetRules, PassTheirUnitTestsUnderPromtool) {
    const fs::path promtool = tool("promtool");
    if (promtool.empty()) {
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package; "
                        "scripts/install-deps installs it)";
    }
    const ToolRun checked =
        run(promtool.string() + " check rules " + (kPrometheusDir / "quarvix-rules.yml").string());
    EXPECT_EQ(checked.status, 0) << checked.output;
    const ToolRun tested = run(promtool.string() + " test rules " +
                               (kPrometheusDir / "quarvix-rules.test.yml").string());
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("SUCCESS"), std::string::npos) << tested.output;
}

// A node of the fleet: its own install and simulator, its dashboard and metrics ports, and a
// vault folder already there (a node that has stored before), so that its vault figures are
// counted from its first pass.
struct FleetNode {
    std::unique_ptr<e2e::NodeInstall> install;
    int dashboard_port = 0;
    int metrics_port = 0;
    std::unique_ptr<e2e::NodeProcess> process;

    std::string instance() const { return "127.0.0.1:" + std::to_string(metrics_port); }
};

class FleetPrometheus : public ::testing::Test {
  protected:
    void SetUp() override {
        prometheus_ = tool("prometheus");
        promtool_ = tool("promtool");
        if (prometheus_.empty() || promtool_.empty()) {
            GTEST_SKIP() << "prometheus or promtool is not installed (Debian's prometheus "
                            "package; scripts/install-deps installs it)";
        }
        char pattern[] = "/tmp/qvix-fleet-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // One certificate for 127.0.0.1 serves the TLS node; Prometheus trusts its CA.
        const auto certificates = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
        write_owner_only(root_ / "metrics-ca.pem", certificates.ca_pem);
        write_owner_only(root_ / "metrics.crt", certificates.server_cert_pem);
        write_owner_only(root_ / "metrics.key", certificates.server_key_pem);
        write_owner_only(root_ / "metrics-token", kMetricsToken);
    }

    void TearDown() override {
        prometheus_process_.reset();
        nodes_.clear();
        if (!root_.empty()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    FleetNode& start_node(bool tls) {
        auto node = std::make_unique<FleetNode>();
        node->install =
            std::make_unique<e2e::NodeInstall>((root_ / "node-XXXXXX").string(), kBootstrapToken);
        const fs::path install_dir = node->install->program().parent_path();
        fs::create_directories(install_dir / "stockage" / ".qvix-vault");
        fs::permissions(install_dir / "stockage", fs::perms::owner_all);
        fs::permissions(install_dir / "stockage" / ".qvix-vault", fs::perms::owner_all);
        node->dashboard_port =
            nodes_.empty() ? e2e::dashboard_port() : e2e::detail::take_test_port();
        node->metrics_port = e2e::detail::take_test_port();
        auto& sim = node->install->simulator();
        std::vector<std::string> environment = {
            "QUARVIX_API_URL=" + sim.base_url(),
            "QUARVIX_API_CA_BUNDLE=" + sim.ca_file().string(),
            "QUARVIX_SERVER_BOOTSTRAP_TOKEN=" + std::string(kBootstrapToken),
            "QUARVIX_DASHBOARD_PORT=" + std::to_string(node->dashboard_port),
            "QUARVIX_METRICS_LISTEN=" + node->instance(),
            "QUARVIX_METRICS_TOKEN=" + std::string(kMetricsToken),
            "HOME=" + node->install->root().string(),
            "PATH=/usr/bin:/bin"};
        if (tls) {
            environment.push_back("QUARVIX_METRICS_TLS_CERT=" + (root_ / "metrics.crt").string());
            environment.push_back("QUARVIX_METRICS_TLS_KEY=" + (root_ / "metrics.key").string());
        }
        node->process = std::make_unique<e2e::NodeProcess>(
            node->install->program(), environment, node->install->root() / "node-output.txt");
        nodes_.push_back(std::move(node));
        return *nodes_.back();
    }

    // Prometheus scraping the nodes every second under the job "quarvix", with the rules loaded;
    // the plain node's target group says so through __scheme__.
    void start_prometheus(const FleetNode& plain, const FleetNode& tls) {
        prometheus_port_ = e2e::detail::take_test_port();
        std::ofstream(root_ / "prometheus.yml") << "global:\n"
                                                   "  scrape_interval: 1s\n"
                                                   "  evaluation_interval: 1s\n"
                                                   "rule_files:\n"
                                                   "  - "
                                                << (kPrometheusDir / "quarvix-rules.yml").string()
                                                << "\n"
                                                   "scrape_configs:\n"
                                                   "  - job_name: quarvix\n"
                                                   "    scheme: https\n"
                                                   "    tls_config:\n"
                                                   "      ca_file: "
                                                << (root_ / "metrics-ca.pem").string()
                                                << "\n"
                                                   "    authorization:\n"
                                                   "      credentials_file: "
                                                << (root_ / "metrics-token").string()
                                                << "\n"
                                                   "    static_configs:\n"
                                                   "      - targets: [\""
                                                << tls.instance()
                                                << "\"]\n"
                                                   "      - targets: [\""
                                                << plain.instance()
                                                << "\"]\n"
                                                   "        labels:\n"
                                                   "          __scheme__: http\n";
        prometheus_process_ = std::make_unique<e2e::NodeProcess>(
            prometheus_,
            std::vector<std::string>{
                "--config.file=" + (root_ / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (root_ / "tsdb").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_),
                "--log.level=warn"},
            std::vector<std::string>{"HOME=" + root_.string(), "PATH=/usr/bin:/bin"},
            root_ / "prometheus-output.txt");
    }

    // The API's answer to an instant query, or null when none came.
    Json query(const std::string& promql) const {
        const auto answer = dashboard_test::HttpProbe(prometheus_port_)
                                .get("/api/v1/query?query=" + percent_encoded(promql));
        if (answer.status != 200) {
            return Json();
        }
        return Json::parse(answer.body, nullptr, false);
    }

    // The instances among the series `promql` returns now.
    std::set<std::string> instances_of(const std::string& promql) const {
        std::set<std::string> found;
        const Json answer = query(promql);
        if (!answer.is_object() || !answer.contains("data")) {
            return found;
        }
        for (const Json& series : answer["data"]["result"]) {
            found.insert(support::as_text(support::member(series["metric"], "instance")));
        }
        return found;
    }

    std::set<std::string> both() const { return {nodes_[0]->instance(), nodes_[1]->instance()}; }

    std::string prometheus_output() const {
        return prometheus_process_ ? prometheus_process_->output() : "";
    }

    fs::path prometheus_;
    fs::path promtool_;
    fs::path root_;
    std::vector<std::unique_ptr<FleetNode>> nodes_;
    std::unique_ptr<e2e::NodeProcess> prometheus_process_;
    int prometheus_port_ = 0;
};

TEST_F(FleetPrometheus, EveryRuleAndPanelAnswersForEachOfTwoNodes) {
    const FleetNode& plain = start_node(false);
    const FleetNode& tls = start_node(true);
    start_prometheus(plain, tls);

    // Both nodes scraped, with a heartbeat behind them (the clock offset comes from the
    // platform's answers), and a few seconds of samples for the rate windows.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            // The vault's figures come from its index, so each node has them once it holds
            // its vault key (after its first heartbeat) and a pass has read the totals.
            return instances_of("up{job=\"quarvix\"} == 1") == both() &&
                   instances_of("quarvix_platform_clock_skew_seconds") == both() &&
                   instances_of("quarvix_vault_bytes") == both() &&
                   instances_of("count_over_time(up{job=\"quarvix\"}[30s]) >= 4") == both();
        },
        std::chrono::seconds(90)))
        << prometheus_output() << "\nup: " << query("up").dump()
        << "\nnode: " << plain.process->output();

    // The rules as Prometheus loaded them, each evaluated without error. An alert's expression
    // compares a quantity with a threshold; with the comparison made `bool`, it must give that
    // quantity for each node, so a misspelt metric or label cannot hide behind a silent alert.
    Json rules;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto answer = dashboard_test::HttpProbe(prometheus_port_).get("/api/v1/rules");
            rules = Json::parse(answer.body, nullptr, false);
            if (!rules.is_object() || !rules.contains("data")) {
                return false;
            }
            bool all_evaluated = !rules["data"]["groups"].empty();
            for (const Json& group : rules["data"]["groups"]) {
                for (const Json& rule : group["rules"]) {
                    all_evaluated = all_evaluated && rule["health"] == "ok";
                }
            }
            return all_evaluated;
        },
        std::chrono::seconds(30)))
        << rules.dump(2);
    const std::regex comparison(R"(^([\s\S]*\S)\s*(==|!=|>=|<=|>|<)\s*(-?[0-9.]+)\s*$)");
    std::size_t rule_count = 0;
    for (const Json& group : rules["data"]["groups"]) {
        for (const Json& rule : group["rules"]) {
            ++rule_count;
            const std::string expression = support::as_text(rule["query"]);
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(expression, parts, comparison))
                << support::as_text(rule["name"]) << ": no threshold comparison in " << expression;
            const std::string quantity =
                parts[1].str() + " " + parts[2].str() + " bool " + parts[3].str();
            EXPECT_EQ(instances_of(quantity), both())
                << support::as_text(rule["name"]) << ": " << quantity;
        }
    }
    EXPECT_GT(rule_count, 0u);

    // Every query of the dashboard, with its node selector on both nodes and Grafana's rate
    // interval filled in, and the selector's own list of nodes.
    std::ifstream dashboard_in(kDashboardFile);
    const Json dashboard = Json::parse(dashboard_in);
    const std::string selected = "127\\\\.0\\\\.0\\\\.1:" + std::to_string(plain.metrics_port) +
                                 "|127\\\\.0\\\\.0\\\\.1:" + std::to_string(tls.metrics_port);
    std::size_t target_count = 0;
    for (const Json& panel : dashboard["panels"]) {
        if (!panel.contains("targets")) {
            continue;
        }
        for (const Json& target : panel["targets"]) {
            ++target_count;
            std::string expression = support::as_text(target["expr"]);
            expression = std::regex_replace(expression, std::regex(R"(\$instance)"), selected);
            expression = std::regex_replace(expression, std::regex(R"(\$__rate_interval)"), "10s");
            EXPECT_EQ(instances_of(expression), both())
                << support::as_text(panel["title"]) << ": " << expression;
        }
    }
    EXPECT_GT(target_count, 0u);
    for (const Json& variable : dashboard["templating"]["list"]) {
        if (variable["name"] != "instance") {
            continue;
        }
        // label_values(SELECTOR, instance): the values of that label among SELECTOR's series.
        const std::string definition = support::as_text(variable["definition"]);
        std::smatch parts;
        ASSERT_TRUE(
            std::regex_match(definition, parts, std::regex(R"(^label_values\((.*), instance\)$)")))
            << definition;
        EXPECT_EQ(instances_of(parts[1].str()), both()) << definition;
    }

    // A live node's exposition, as the TLS node serves it to the bearer of the token, passes
    // promtool's own check.
    httplib::SSLClient client("127.0.0.1", tls.metrics_port);
    client.set_ca_cert_path((root_ / "metrics-ca.pem").string());
    client.enable_server_certificate_verification(true);
    const auto fetched = client.Get(
        "/metrics", httplib::Headers{{"Authorization", std::string("Bearer ") + kMetricsToken}});
    ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
    ASSERT_EQ(fetched->status, 200);
    const fs::path exposition = root_ / "exposition.txt";
    std::ofstream(exposition, std::ios::binary) << fetched->body;
    const ToolRun checked = run(promtool_.string() + " check metrics < " + exposition.string());
    EXPECT_EQ(checked.status, 0) << checked.output;

    // The journal names where the figures are served, never the token; nor does the console.
    // (The page escapes "/" in what it shows.)
    const auto logs = dashboard_test::HttpProbe(tls.dashboard_port).get("/?tab=logs");
    EXPECT_NE(logs.body.find("Métriques pour Prometheus servies sur https:&#x2F;&#x2F;" +
                             tls.instance() + "&#x2F;metrics (jeton requis)."),
              std::string::npos)
        << logs.status;
    for (const auto& node : nodes_) {
        EXPECT_EQ(node->process->output().find(kMetricsToken), std::string::npos);
    }
    EXPECT_EQ(logs.body.find(kMetricsToken), std::string::npos);
}

// The real node refuses to start with a metrics listener that cannot serve, saying which
// setting is wrong, and never shows the token.
TEST(MetricsListenerBinary, ASettingThatCannotServeStopsStartUpWithAClearMessage) {
    char pattern[] = "/tmp/qvix-fleet-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "install");
    fs::copy_file(QUARVIX_SERVER_BINARY, root / "install" / "quarvix-server");
    write_owner_only(root / "not-a-certificate.pem", "not a PEM file\n");
    const std::string token = "QUARVIX_METRICS_TOKEN=" + std::string(kMetricsToken);
    struct Case {
        std::vector<std::string> settings;
        int exit_status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"QUARVIX_METRICS_LISTEN=127.0.0.1:9540"}, 2, "QUARVIX_METRICS_TOKEN"},
        {{"QUARVIX_METRICS_LISTEN=127.0.0.1:9540", "QUARVIX_METRICS_TOKEN=court"},
         2,
         "QUARVIX_METRICS_TOKEN"},
        {{"QUARVIX_METRICS_LISTEN=localhost:9540", token}, 2, "QUARVIX_METRICS_LISTEN"},
        {{"QUARVIX_METRICS_LISTEN=127.0.0.1:99999", token}, 2, "QUARVIX_METRICS_LISTEN"},
        {{"QUARVIX_METRICS_LISTEN=127.0.0.1:9540", token,
          "QUARVIX_METRICS_TLS_CERT=" + (root / "not-a-certificate.pem").string(),
          "QUARVIX_METRICS_TLS_KEY=" + (root / "not-a-certificate.pem").string()},
         2,
         "QUARVIX_METRICS_TLS_CERT"},
        {{"QUARVIX_METRICS_LISTEN=127.0.0.1:9540", token,
          "QUARVIX_METRICS_TLS_CERT=" + (root / "missing.pem").string(),
          "QUARVIX_METRICS_TLS_KEY=" + (root / "missing.key").string()},
         2,
         "QUARVIX_METRICS_TLS_CERT"},
        // TEST-NET-1: no address of this machine.
        {{"QUARVIX_METRICS_LISTEN=192.0.2.1:9540", token}, 3, "pas une adresse de cette machine"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> environment = c.settings;
        environment.push_back("QUARVIX_API_URL=https://127.0.0.1:1");
        environment.push_back("QUARVIX_SERVER_BOOTSTRAP_TOKEN=t");
        environment.push_back("HOME=" + root.string());
        std::optional<int> status;
        std::string output;
        {
            e2e::NodeProcess node(root / "install" / "quarvix-server", environment,
                                  root / "output.txt");
            status = node.wait_for_exit(std::chrono::seconds(30));
            output = node.output();
        }
        EXPECT_EQ(status, c.exit_status) << c.settings[0] << "\n" << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_EQ(output.find(kMetricsToken), std::string::npos) << output;
        // Nothing ran: no storage folder was made.
        EXPECT_FALSE(fs::exists(root / "install" / "stockage")) << output;
    }
    fs::remove_all(root);
}

}  // namespace

// The heartbeat cadence of the agent: effective interval and jittered scheduling.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"

namespace tunnel_client {
namespace {

// A fixed clock reading, so that a scheduled time minus this value is exactly the delay that was
// chosen.
constexpr double kNow = 1'800'000'000.0;

class AgentCadence : public ::testing::Test {
  protected:
    // Builds a new client from the given settings. Settings and stores are installed first, before
    // the constructor runs, and a test can call this again to start over with other values.
    void install(long long configured = 120, long long bootstrap = 30, double jitter = 0.15) {
        Settings values;
        values.DEFAULT_HEARTBEAT_INTERVAL = configured;
        values.DEFAULT_BOOTSTRAP_HEARTBEAT_INTERVAL = bootstrap;
        values.HEARTBEAT_JITTER_RATIO = jitter;
        install_settings(values);
        initialise_state_stores(values, "/nonexistent-install-dir");
        TunnelClient::Options options;
        options.now = [] { return kNow; };
        // A fixed seed makes the random draws the same on every run.
        options.jitter_seed = 42;
        client_ = std::make_unique<TunnelClient>(options);
    }

    // A linked, provisioned, healthy node: the configured interval applies.
    void make_healthy() {
        // Only sets what health requires; it does not reset the runtime state, so a recorded
        // heartbeat failure has to be cleared separately.
        client_->api_connected = true;
        save_server_credentials({{"server_token", "tok"}});
    }

    static Json snapshot(bool linked = true, const std::string& status = "actif") {
        return Json{{"compte", {{"est_associe", linked}}}, {"cycle_vie", {{"statut", status}}}};
    }

    std::unique_ptr<TunnelClient> client_;
};

TEST_F(AgentCadence, ConfiguredIntervalOnlyWhenFullySetUpAndHealthy) {
    install();
    make_healthy();
    Json config = load_node_config();
    EXPECT_EQ(client_->_effective_heartbeat_interval(config, snapshot()), 120);

    struct Case {
        const char* name;
        // Breaks a single condition of the healthy setup, so a wrong interval points at that
        // condition.
        std::function<void()> spoil;
        Json snap;
    };
    std::vector<Case> cases = {
        {"platform not connected", [&] { client_->api_connected = false; }, snapshot()},
        {"not linked", [] {}, snapshot(false)},
        {"no server token",
         [] {
             // A token made only of blanks must count as no token.
             save_server_credentials({{"server_token", "   "}});
         },
         snapshot()},
        {"withdrawal requested", [] {}, snapshot(true, "retrait_demande")},
        {"relocation", [] {}, snapshot(true, "relocalisation")},
        {"ready to uninstall", [] {}, snapshot(true, "pret_desinstallation")},
        {"failing heartbeats",
         [] {
             Json state = load_runtime_state();
             state["consecutive_heartbeat_failures"] = 1;
             save_runtime_state(state);
         },
         snapshot()},
    };
    for (const auto& c : cases) {
        // The cases change the shared client and the saved stores, so both are restored before
        // each one; otherwise an earlier fault would hide a later case that has no effect.
        make_healthy();
        save_runtime_state(Json::object());
        c.spoil();
        EXPECT_EQ(client_->_effective_heartbeat_interval(config, c.snap), 30) << c.name;
    }
    make_healthy();
    save_runtime_state(Json::object());
    // This status is expected to keep the configured interval, unlike the three statuses in the
    // cases above.
    EXPECT_EQ(client_->_effective_heartbeat_interval(config, snapshot(true, "desinstalle")), 120);
}

TEST_F(AgentCadence, IntervalBounds) {
    struct Case {
        long long configured_setting;
        long long bootstrap_setting;
        Json config_interval;
        long long expected_configured;
        long long expected_bootstrap;
    };
    for (const Case& c : std::vector<Case>{
             {120, 30, 120, 120, 30},
             {120, 5, 120, 120, 15},     // bootstrap never below 15
             {120, 60, 30, 30, 30},      // bootstrap never above the configured interval
             {120, 30, 10, 30, 30},      // configured never below 30
             {90, 30, 0, 90, 30},        // 0 means the default setting
             {90, 30, nullptr, 90, 30},  // so does an absent value
         }) {
        install(c.configured_setting, c.bootstrap_setting);
        make_healthy();
        Json config = load_node_config();
        // The node's own configuration takes precedence over the default setting: in the third row
        // 30 wins over 120.
        config["heartbeat_interval"] = c.config_interval;
        EXPECT_EQ(client_->_effective_heartbeat_interval(config, snapshot()), c.expected_configured)
            << c.config_interval;
        // Losing the connection switches the same configuration to the bootstrap interval, so each
        // row checks both bounds.
        client_->api_connected = false;
        EXPECT_EQ(client_->_effective_heartbeat_interval(config, snapshot()), c.expected_bootstrap)
            << c.config_interval;
    }
}

TEST_F(AgentCadence, ScheduleDrawsWithinTheJitterBounds) {
    struct Case {
        double jitter;
        long long interval;
        double lower;
        double upper;
    };
    // The bounds are the interval plus or minus its jitter share: 30 with 0.15 gives 30 - 4.5 =
    // 25.5 and 30 + 4.5 = 34.5. For 12 with 0.4 the lower end would be 7.2 and is raised to 10. An
    // interval of 3 is raised to 10 first, so its upper end is 10 * 1.15 = 11.5.
    for (const Case& c : std::vector<Case>{{0.15, 30, 25.5, 34.5},
                                           {0.15, 120, 102.0, 138.0},
                                           {0.4, 12, 10.0, 16.8},  // lower bound never under 10
                                           {0.15, 3, 10.0, 11.5},  // base never under 10
                                           {0.0, 120, 120.0, 120.0}}) {
        install(120, 30, c.jitter);
        double lowest = 1e9, highest = 0;
        // Enough draws to come close to both ends of the range, which the spread checks below
        // need.
        for (int i = 0; i < 2000; ++i) {
            client_->_schedule_next_heartbeat(c.interval);
            double delay = client_->next_heartbeat_due_at.load() - kNow;
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        EXPECT_GE(lowest, c.lower - 1e-9) << c.interval;
        EXPECT_LE(highest, c.upper + 1e-9) << c.interval;
        // Without jitter both bounds are 120, and the strict comparisons could not hold.
        if (c.upper > c.lower) {
            // The draws spread over the range rather than sitting on one value.
            EXPECT_LT(lowest, c.lower + (c.upper - c.lower) * 0.1);
            EXPECT_GT(highest, c.upper - (c.upper - c.lower) * 0.1);
        }
    }
}

TEST_F(AgentCadence, ConstructorStampsBootTime) {
    install();
    // Building the client is enough to save the boot time; no heartbeat has been sent and the
    // client is not running yet.
    EXPECT_EQ(load_runtime_state()["last_boot_at"], kNow);
    EXPECT_FALSE(client_->running.load());
    EXPECT_FALSE(client_->last_heartbeat_at.get().has_value());
}

}  // namespace
}  // namespace tunnel_client

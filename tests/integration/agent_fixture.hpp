// A platform simulator over real TLS plus a node core configured to talk to it, for tests of
// the agent's exchanges. Each test gets fresh stores, an empty journal and, on demand, a
// TunnelClient whose clock the test controls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "platform_simulator.hpp"

namespace tunnel_client::testing {

// A clock that moves only when the test says so.
class ManualClock {
  public:
    explicit ManualClock(double start = 1'800'000'000.0) : now_(start) {}
    double now() const { return now_.load(); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }
    std::function<double()> as_function() {
        return [this] { return now(); };
    }

  private:
    std::atomic<double> now_;
};

class AgentFixture : public ::testing::Test {
  protected:
    static constexpr const char* kBootstrapToken = "bootstrap-token-for-tests";

    // Waits, at most `limit`, until `predicate` holds; the agent's loop runs meanwhile.
    template <typename Predicate>
    static bool eventually(Predicate predicate,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (predicate()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return predicate();
    }

    void SetUp() override {
        char pattern[] = "/tmp/qvix-agent-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_dir_ = pattern;

        platform_sim::PlatformSimulator::Options options;
        options.bootstrap_token = kBootstrapToken;
        options.work_dir = work_dir_ / "sim";
        options.model.generate_tasks = false;
        customise_simulator(options);
        sim_ = std::make_unique<platform_sim::PlatformSimulator>(options);
        sim_->start();
        ::setenv("QUARVIX_API_CA_BUNDLE", sim_->ca_file().c_str(), 1);

        values_.DEFAULT_API_BASE_URL = sim_->base_url();
        values_.DEFAULT_BOOTSTRAP_SERVER_TOKEN = kBootstrapToken;
        values_.SOFTWARE_VERSION = "1.1.0";
        customise_settings(values_);
        install_settings(values_);
        initialise_state_stores(values_, work_dir_ / "install");
        save_node_config({{"storage_directory", (work_dir_ / "stockage").string()}});
        clear_logs();
    }

    void TearDown() override {
        client_.reset();
        ::unsetenv("QUARVIX_API_CA_BUNDLE");
        sim_->stop();
        std::error_code error;
        std::filesystem::remove_all(work_dir_, error);
    }

    // Hooks for a test suite that needs other simulator options or settings.
    virtual void customise_simulator(platform_sim::PlatformSimulator::Options&) {}
    virtual void customise_settings(Settings&) {}
    virtual void customise_client(TunnelClient::Options&) {}

    TunnelClient& client() {
        if (!client_) {
            TunnelClient::Options options;
            options.now = clock_.as_function();
            options.request_timeout = std::chrono::seconds(5);
            options.jitter_seed = 7;
            customise_client(options);
            client_ = std::make_unique<TunnelClient>(options);
        }
        return *client_;
    }

    // Journal lines (oldest first) that contain `text`.
    std::vector<std::string> lines_with(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : journal_lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::filesystem::path work_dir_;
    Settings values_;
    ManualClock clock_;
    std::unique_ptr<platform_sim::PlatformSimulator> sim_;
    std::unique_ptr<TunnelClient> client_;
};

}  // namespace tunnel_client::testing

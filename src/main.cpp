// quarvix-server: the storage-node agent. Takes no command-line arguments and ignores any.
//
// Start-up order: the node core (settings, stores, journal), then the one TunnelClient, whose
// agent thread starts at once, then the dashboard, served on the main thread on
// 127.0.0.1:5040 (or the port of QUARVIX_DASHBOARD_PORT). The process ends when the dashboard
// server ends: SIGINT or SIGTERM stop it cleanly (exit status 0). The agent thread does not
// keep the process alive: it is asked to stop and given a short while to finish its pass.
//
// Under a service manager (systemd, Type=notify) the node reports READY once the dashboard
// listens, feeds the watchdog from the agent loop, and hands the service to the update helper
// before it ends for an update.
//
// Exit statuses: 0 after a stop signal; 2 when a QUARVIX_ setting is malformed; 3 when the
// dashboard cannot listen on its port (for instance, another node already runs); 1 for any
// other start-up failure. Each failure is explained on standard error.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "agent/agent.hpp"
#include "agent/node_core.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "server_config_web/dashboard_server.hpp"
#include "support/console.hpp"
#include "support/process_hardening.hpp"
#include "support/service_notify.hpp"

namespace {

constexpr int kExitMalformedSetting = 2;
constexpr int kExitCannotListen = 3;
// How long the agent gets to finish its current pass once the dashboard has ended; a pass
// that waits on the platform longer than this is cut short with the process.
constexpr auto kAgentWindDown = std::chrono::seconds(3);
// How long the node waits for its service manager to take the hand-over to the update helper.
constexpr auto kHandOverWait = std::chrono::seconds(5);

// Stops the agent and waits for its thread a bounded time. When the thread is done the process
// ends the usual way; otherwise it ends at once, without waiting for a network time-out (the
// vault and every file the agent writes survive an abrupt end).
[[noreturn]] void end_process(std::unique_ptr<tunnel_client::TunnelClient> agent, int status) {
    agent->stop();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread wind_down([&agent, &done] {
        agent.reset();
        done.set_value();
    });
    if (finished.wait_for(kAgentWindDown) == std::future_status::ready) {
        wind_down.join();
        std::exit(status);
    }
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

// What the node tells its service manager (systemd with Type=notify), when it runs under one:
// READY once the dashboard listens; WATCHDOG=1 while the agent's passes end, and from the
// progress of a long transfer, at most every few seconds; MAINPID of the update helper before
// the node ends for an update. Outside a service manager nothing is sent.
tunnel_client::ServiceManagerHooks service_hooks(const support::ServiceNotifier& service,
                                                 std::optional<support::WatchdogFeeder>& feeder) {
    tunnel_client::ServiceManagerHooks hooks;
    if (!service.enabled()) {
        return hooks;
    }
    if (const auto interval = service.watchdog_interval()) {
        feeder.emplace([&service] { service.keep_alive(); }, support::keep_alive_gap(*interval));
        hooks.alive = [&feeder] { feeder->feed(); };
        hooks.stopped = [&service] { service.stop_watchdog(); };
    }
    hooks.handing_over = [&service](long long helper_pid) {
        // The helper must be the main process before this one ends, or the manager would take
        // the service for ended.
        if (service.hand_over_to(helper_pid)) {
            service.wait_until_received(kHandOverWait);
        }
    };
    return hooks;
}

[[noreturn]] void launch_server() {
    tunnel_client::load_node_core();
    // Taken before any thread starts: it hands the watchdog on through the environment.
    const support::ServiceNotifier service = support::ServiceNotifier::take_from_environment();
    std::optional<support::WatchdogFeeder> watchdog_feeder;
    tunnel_client::TunnelClient::Options options;
    options.service = service_hooks(service, watchdog_feeder);
    auto agent = std::make_unique<tunnel_client::TunnelClient>(std::move(options));
    agent->start();
    std::cout << "quarvix-server " << tunnel_client::settings().SOFTWARE_VERSION
              << " demarre (stockage: "
              << support::as_text(tunnel_client::load_node_config()["storage_directory"]) << ")."
              << std::endl;
    int status = EXIT_SUCCESS;
    try {
        server_config_web::run_server(*agent, tunnel_client::settings().DASHBOARD_PORT,
                                      [&service] { service.ready(); });
        std::cout << "quarvix-server: arret demande." << std::endl;
    } catch (const server_config_web::DashboardListenError& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        status = kExitCannotListen;
    } catch (const std::exception& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        status = EXIT_FAILURE;
    }
    end_process(std::move(agent), status);
}

}  // namespace

int main() {
    // The process is about to hold the server token and the vault key: no core dump of it.
    support::process_hardening::disable_crash_dumps();
    support::console::use_utf8_output();
    try {
        launch_server();
    } catch (const tunnel_client::SettingsError& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        return kExitMalformedSetting;
    } catch (const std::exception& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        return EXIT_FAILURE;
    }
}

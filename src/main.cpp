// quarvix-server: the storage-node agent. Takes no command-line arguments and ignores any.
//
// Start-up order: the node core (settings, stores, journal), then the one TunnelClient, whose
// agent thread starts at once, then the dashboard, served on the main thread on
// 127.0.0.1:5040. The process ends when the dashboard server ends: SIGINT or SIGTERM stop it
// cleanly (exit status 0). The agent thread does not keep the process alive: it is asked to
// stop and given a short while to finish its pass.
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
#include <thread>

#include "server_config_web/dashboard_server.hpp"
#include "support/process_hardening.hpp"
#include "tunnel_client/agent.hpp"
#include "tunnel_client/node_core.hpp"
#include "tunnel_client/settings.hpp"
#include "tunnel_client/state_store.hpp"

namespace {

constexpr int kExitMalformedSetting = 2;
constexpr int kExitCannotListen = 3;
// How long the agent gets to finish its current pass once the dashboard has ended; a pass
// that waits on the platform longer than this is cut short with the process.
constexpr auto kAgentWindDown = std::chrono::seconds(3);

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

[[noreturn]] void launch_server() {
    tunnel_client::load_node_core();
    auto agent = std::make_unique<tunnel_client::TunnelClient>();
    agent->start();
    std::cout << "quarvix-server " << tunnel_client::settings().SOFTWARE_VERSION
              << " demarre (stockage: "
              << support::as_text(tunnel_client::load_node_config()["storage_directory"]) << ")."
              << std::endl;
    int status = EXIT_SUCCESS;
    try {
        server_config_web::run_server(*agent);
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

// quarvix-server: the storage-node agent. Takes no command-line arguments and ignores any.
//
// Start-up order: the node core (settings, stores, journal), then the one TunnelClient, whose
// agent thread starts at once. Until the dashboard serves on the main thread, the main thread
// waits for SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tunnel_client/agent.hpp"
#include "tunnel_client/node_core.hpp"
#include "tunnel_client/settings.hpp"
#include "tunnel_client/state_store.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

void launch_server() {
    tunnel_client::load_node_core();
    tunnel_client::TunnelClient agent;
    agent.start();
    std::cout << "quarvix-server " << tunnel_client::settings().SOFTWARE_VERSION
              << " demarre (stockage: "
              << support::as_text(tunnel_client::load_node_config()["storage_directory"]) << ")."
              << std::endl;
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    while (stop_requested == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cout << "quarvix-server: arret demande." << std::endl;
    agent.stop();
}

}  // namespace

int main() {
    try {
        launch_server();
    } catch (const tunnel_client::SettingsError& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        return 2;
    }
    return EXIT_SUCCESS;
}

// quarvix-server: the storage-node agent. Takes no command-line arguments.
#include <cstdlib>
#include <iostream>

#include "tunnel_client/node_core.hpp"
#include "tunnel_client/settings.hpp"

namespace {

void launch_server() {
    tunnel_client::load_node_core();
    const auto& values = tunnel_client::settings();
    std::cout << "quarvix-server " << values.SOFTWARE_VERSION << ": coeur du noeud charge ("
              << tunnel_client::BASE_DIR().string() << ")." << std::endl;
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

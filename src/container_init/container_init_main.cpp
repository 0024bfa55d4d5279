// quarvix-container-init: the first process of the node's container image. Takes no arguments.
//
//   1. the settings file quarvix-server.env of the state volume fills in the QUARVIX_ settings
//      that the container's environment lacks (the environment wins, as on Windows, where the
//      file stands beside the executables);
//   2. the install directory's volume is seeded from the release the image carries, unless it
//      holds the same or a newer node, or an unfinished update (install_seed.hpp);
//   3. its storage folder is linked to the data volume, once (storage_link.hpp);
//   4. the node is started from the install directory and followed through its updates, the
//      stop signals passed on, until the service's main process ends
//      (main_process_supervisor.hpp).
//
// Exit status: the main process's (0 after a stop signal, the node's own statuses otherwise,
// 128 + N when signal N ended it); 2 when the settings file is malformed, as the node does; 1
// when the install directory cannot be seeded or the node cannot be started, each with a line
// on standard error that says why.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "container_init/container_layout.hpp"
#include "container_init/install_seed.hpp"
#include "container_init/main_process_supervisor.hpp"
#include "container_init/storage_link.hpp"
#include "node_state/settings.hpp"
#include "node_state/settings_file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kExitMalformedSetting = 2;

int start_container() {
    const fs::path install_dir{container_init::INSTALL_DIR};
    try {
        tunnel_client::apply_settings_file(fs::path(container_init::STATE_DIR) /
                                           tunnel_client::SETTINGS_FILE_NAME);
    } catch (const tunnel_client::SettingsError& error) {
        std::cerr << "quarvix-server (conteneur) : " << error.what() << std::endl;
        return kExitMalformedSetting;
    }
    try {
        const container_init::SeedOutcome seeded =
            container_init::seed_install_dir(fs::path(container_init::RELEASE_DIR), install_dir);
        if (!seeded.message.empty()) {
            std::cout << seeded.message << std::endl;
        }
        if (const auto linked = container_init::link_storage_to_data_volume(
                install_dir, fs::path(container_init::DATA_DIR))) {
            std::cout << *linked << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "quarvix-server (conteneur) : le dossier d'installation " << install_dir.string()
                  << " n'a pas pu être préparé : " << error.what() << std::endl;
        return EXIT_FAILURE;
    }
    try {
        container_init::MainProcessSupervisor supervisor{
            fs::path(container_init::RUNTIME_PARENT_DIR)};
        return supervisor.run({(install_dir / "quarvix-server").string()}, install_dir);
    } catch (const container_init::SupervisorError& error) {
        std::cerr << "quarvix-server (conteneur) : " << error.what() << std::endl;
        return EXIT_FAILURE;
    }
}

}  // namespace

int main() {
    return start_container();
}

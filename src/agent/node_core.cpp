#include "tunnel_client/node_core.hpp"

#include "tunnel_client/history_location.hpp"
#include "tunnel_client/history_store.hpp"
#include "tunnel_client/journal.hpp"
#include "tunnel_client/settings.hpp"
#include "tunnel_client/state_store.hpp"

namespace tunnel_client {

void load_node_core() {
    const auto& base_dir = BASE_DIR();
    install_settings(read_settings(process_environment, embedded_build_values()));
    initialise_state_stores(settings(), base_dir);
    clear_logs();
    if (auto history_file = history_file_for(current_history_folder_sources())) {
        node_history().use_file(*history_file);
    }
}

}  // namespace tunnel_client

/*
 * Brings up the node's shared state in a fixed order: settings are installed first, because the
 * state stores are initialised from them.
 */
#include "tunnel_client/node_core.hpp"

#include "tunnel_client/journal.hpp"
#include "tunnel_client/settings.hpp"
#include "tunnel_client/state_store.hpp"

namespace tunnel_client {

void load_node_core() {
    const auto& base_dir = BASE_DIR();
    install_settings(read_settings(process_environment, embedded_build_values()));
    initialise_state_stores(settings(), base_dir);
    clear_logs();
}

}  // namespace tunnel_client

/*
 * Fills the process-wide settings, stores and journal at start-up, before the history gets its
 * file.
 */
#include "agent/node_core.hpp"

#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/history_location.hpp"
#include "owner_insight/history_store.hpp"

namespace tunnel_client {

void load_node_core() {
    const auto& base_dir = BASE_DIR();
    install_settings(read_settings(process_environment, embedded_build_values()));
    // Reads settings(), so install_settings must come first.
    initialise_state_stores(settings(), base_dir);
    clear_logs();
    // An empty result skips use_file, and start-up still completes.
    if (auto history_file = history_file_for(current_history_folder_sources())) {
        node_history().use_file(*history_file);
    }
}

}  // namespace tunnel_client

#include "agent/node_core.hpp"

#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/history_location.hpp"
#include "owner_insight/history_store.hpp"
#include "storage/vault_location.hpp"

namespace tunnel_client {

void load_node_core() {
    const auto& base_dir = BASE_DIR();
    install_settings(read_settings(process_environment, embedded_build_values()));
    initialise_state_stores(settings(), base_dir);
    clear_logs();
    if (auto history_file = history_file_for(current_history_folder_sources())) {
        node_history().use_file(*history_file);
        // Where the vault lives is kept beside the history, off the storage disk, so that a
        // start while that disk is away is told from a new, empty storage folder.
        storage_roots::node_vault_locations().use_file(
            history_file->parent_path() / std::string(storage_roots::VAULT_LOCATION_FILENAME));
    }
}

}  // namespace tunnel_client

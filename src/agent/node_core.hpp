// Start-up of the node core, in its fixed order: the install directory is taken, the settings
// are read from the environment, then the three stores are created from their defaults (with
// last_boot_at stamped) and the journal starts empty; last, the history is pointed at its file
// (history_location.hpp), and the record of where the vault lives at a file beside it
// (storage/vault_location.hpp).
//
// Called once by the entry point before any other thread exists. Throws SettingsError when a
// numeric variable is malformed; nothing else has run by then.
#pragma once

namespace tunnel_client {

void load_node_core();

}  // namespace tunnel_client

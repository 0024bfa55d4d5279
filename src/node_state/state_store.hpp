// The node's three in-memory stores: node configuration, runtime state and server
// credentials. Nothing is written to disk; a restart starts again from the defaults.
//
// Every reader gets a deep copy and every write goes through a save operation with its own
// merge rule:
//   - save_node_config writes only the five editable keys (merge rule 1);
//   - save_runtime_state and save_server_credentials replace the store whole, starting from the
//     defaults and overlaying every given key (merge rule 2).
//
// Thread-safety: every operation holds STATE_LOCK, a re-entrant mutex that also guards the
// journal. A caller that loads, changes and saves a record holds STATE_LOCK from the load to
// the save (std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);), never across a network
// call or a sleep.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "node_state/settings.hpp"
#include "support/json_values.hpp"

namespace tunnel_client {

using support::Json;

extern std::recursive_mutex STATE_LOCK;

// The keys that save_node_config accepts.
inline constexpr std::array<std::string_view, 5> EDITABLE_NODE_KEYS = {
    "comment", "server_name", "pairing_code", "storage_limit_gb", "storage_directory"};
bool is_editable_node_key(std::string_view key);

// The defaults, built from the settings and the install directory at start-up.
const Json& DEFAULT_NODE_CONFIG();
const Json& DEFAULT_PERSISTED_NODE_CONFIG();
const Json& DEFAULT_RUNTIME_STATE();
const Json& DEFAULT_SERVER_CREDENTIALS();

// Builders of the defaults, for tests and for start-up.
Json make_default_node_config(const Settings& values, const std::filesystem::path& base_dir);
Json make_default_runtime_state(const Settings& values);
Json make_default_server_credentials();

// (Re)creates the defaults and the three stores; stamps last_boot_at with the current time.
// Called once at start-up; tests call it to start from a clean slate.
void initialise_state_stores(const Settings& values, const std::filesystem::path& base_dir);

Json load_node_config();
Json save_node_config(const Json& config);
Json load_runtime_state();
Json save_runtime_state(const Json& state);
Json load_server_credentials();
Json save_server_credentials(const Json& credentials);

// The five editable keys of `payload` over DEFAULT_PERSISTED_NODE_CONFIG.
Json _persisted_node_payload(const Json& payload);

// Overlays the given keys onto the node configuration under STATE_LOCK, keeping every other
// key; returns a copy of the result. Used by the remote profile synchronisation.
Json overlay_node_config(const Json& updates);

}  // namespace tunnel_client

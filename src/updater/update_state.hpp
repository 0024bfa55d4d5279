// The update units' own map of update stages (IN_MEMORY_UPDATE_STATE), one per process and
// separate from the node's runtime state. Reading a key never written gives an empty value.
// Thread-safe: each operation holds a lock of the map's own (the scheduler and the helper use
// it from one thread, but the lock keeps a stray reader safe).
#pragma once

#include <string>

#include "support/json_values.hpp"

namespace updater {

using support::Json;

// Records the running node's version under `current_running_version`, and the version of an
// apply that failed before this start (the blocked update record) under
// `blocked_update_version`, with its error under `blocked_update_reason` and
// `last_update_error` and the moment the block lifts under `blocked_update_until`.
void mark_boot_version_state(const std::string& current_version);

// A copy of the map.
Json _load_runtime_state();
// Replaces the whole map; returns a copy.
Json _save_runtime_state(const Json& state);
// Overlays `changes`, keeping the other keys; returns a copy.
Json _update_runtime_state(const Json& changes);

}  // namespace updater

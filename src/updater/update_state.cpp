/*
 * Keeps one JSON object in process memory and hands out copies made under a mutex, so callers
 * cannot alter the map through what they receive. The start-up function gathers its changes first
 * and merges them in one call.
 */
#include "updater/update_state.hpp"

#include <mutex>

#include "updater/blocked_update.hpp"

namespace updater {

namespace {

std::mutex state_lock;

// Returns a reference to the map itself, so the caller must hold state_lock for as long as it uses
// it.
Json& in_memory_update_state() {
    static Json IN_MEMORY_UPDATE_STATE = Json::object();
    return IN_MEMORY_UPDATE_STATE;
}

}  // namespace

void mark_boot_version_state(const std::string& current_version) {
    Json changes{{"current_running_version", current_version}};
    // An apply that failed before this start left its version behind: it is not tried again.
    if (const std::optional<BlockedUpdate> blocked = load_blocked_update()) {
        changes["blocked_update_version"] = blocked->version;
        changes["blocked_update_reason"] = blocked->error;
        changes["blocked_update_until"] = blocked->until;
        changes["last_update_error"] = blocked->error;
    }
    // Takes state_lock itself; the mutex is not recursive, so it must not be held here.
    _update_runtime_state(changes);
}

Json _load_runtime_state() {
    std::lock_guard<std::mutex> guard(state_lock);
    return in_memory_update_state();
}

Json _save_runtime_state(const Json& state) {
    std::lock_guard<std::mutex> guard(state_lock);
    in_memory_update_state() = state.is_object() ? state : Json::object();
    return in_memory_update_state();
}

Json _update_runtime_state(const Json& changes) {
    std::lock_guard<std::mutex> guard(state_lock);
    Json& state = in_memory_update_state();
    if (changes.is_object()) {
        // The overlay is shallow: {"a": {"y": 2}} over {"a": {"x": 1}} leaves {"a": {"y": 2}}.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            state[it.key()] = it.value();
        }
    }
    return state;
}

}  // namespace updater

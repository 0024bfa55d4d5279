#include "updater/update_state.hpp"

#include <mutex>

namespace updater {

namespace {

std::mutex state_lock;

Json& in_memory_update_state() {
    static Json IN_MEMORY_UPDATE_STATE = Json::object();
    return IN_MEMORY_UPDATE_STATE;
}

}  // namespace

void mark_boot_version_state(const std::string& current_version) {
    _update_runtime_state(Json{{"current_running_version", current_version}});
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
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            state[it.key()] = it.value();
        }
    }
    return state;
}

}  // namespace updater

/*
 * Holds the node's configuration, runtime state and server credentials in memory as JSON objects,
 * each beside its defaults. One recursive lock, STATE_LOCK, guards them, and ready_stores fills
 * them on first use if initialise_state_stores has not run. The load functions return the stores
 * by value, so changing a result changes nothing until it is saved. Saving follows two rules: the
 * configuration is merged into what is there, while runtime state and credentials are rebuilt from
 * their defaults plus the record given.
 */
#include "node_state/state_store.hpp"

#include <algorithm>

#include "support/clock.hpp"

namespace tunnel_client {

// Recursive because the functions here nest: save_node_config holds it while ready_stores takes it
// again, and ready_stores may call initialise_state_stores, which takes it once more.
std::recursive_mutex STATE_LOCK;

namespace {

struct Stores {
    Json default_node_config = Json::object();
    Json default_persisted_node_config = Json::object();
    Json default_runtime_state = Json::object();
    Json default_server_credentials = Json::object();
    Json node_config = Json::object();
    Json runtime_state = Json::object();
    Json server_credentials = Json::object();
    bool initialised = false;
};

Stores& stores() {
    // A function-local static is built on first use, so code running during static initialisation
    // of another file still finds it constructed.
    static Stores instance;
    return instance;
}

// Before start-up has run (a unit test that only touches the journal, say), the stores are
// created from the environment's settings and the executable's directory.
Stores& ready_stores() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = stores();
    // Tested under the lock, so two threads arriving first cannot both initialise and wipe what
    // the other has just saved.
    if (!s.initialised) {
        initialise_state_stores(settings(), BASE_DIR());
    }
    return s;
}

// Merge rule 2: the defaults, overlaid with every key of `record`, replace the store whole.
Json replace_whole(Json& store, const Json& defaults, const Json& record) {
    // Starting from the defaults means a key missing from the record returns to its default
    // instead of keeping its current value: saving only server_id resets server_token to "".
    // Unknown keys are kept, and a record that is not an object resets the store entirely.
    Json merged = defaults;
    if (record.is_object()) {
        for (const auto& [key, value] : record.items()) {
            merged[key] = value;
        }
    }
    store = std::move(merged);
    return store;
}

}  // namespace

bool is_editable_node_key(std::string_view key) {
    return std::find(EDITABLE_NODE_KEYS.begin(), EDITABLE_NODE_KEYS.end(), key) !=
           EDITABLE_NODE_KEYS.end();
}

Json make_default_node_config(const Settings& values, const std::filesystem::path& base_dir) {
    Json config = Json::object();
    config["server_name"] = "";
    // The default storage folder depends on base_dir, so these defaults cannot be constants.
    config["storage_directory"] = (base_dir / "stockage").string();
    config["storage_zone"] = values.DEFAULT_STORAGE_ZONE;
    config["storage_limit_gb"] = 100;
    config["comment"] = "";
    config["pairing_code"] = "";
    config["api_base_url"] = values.DEFAULT_API_BASE_URL;
    config["heartbeat_interval"] = values.DEFAULT_HEARTBEAT_INTERVAL;
    return config;
}

Json make_default_runtime_state(const Settings& values) {
    const std::string& version = values.SOFTWARE_VERSION;
    Json state = Json::object();
    // Null in the defaults on purpose: initialise_state_stores stamps only the live copy, and a
    // save without this key brings the null back for load_runtime_state to notice.
    state["last_boot_at"] = nullptr;
    state["heartbeat_success_total"] = 0;
    state["heartbeat_failure_total"] = 0;
    state["task_success_total"] = 0;
    state["task_failure_total"] = 0;
    state["consecutive_heartbeat_failures"] = 0;
    state["consecutive_task_failures"] = 0;
    state["last_heartbeat_status"] = "never";
    state["last_transport_status"] = "never";
    state["last_heartbeat_error"] = "";
    state["last_transport_error"] = "";
    state["last_update_check_at"] = nullptr;
    // The latest, minimum and current versions all start as the running one, in agreement with
    // update_available and update_required being false.
    state["latest_version"] = version;
    state["minimum_version"] = version;
    state["update_url"] = "";
    state["release_notes"] = "";
    state["update_available"] = false;
    state["update_required"] = false;
    state["last_announced_version"] = "";
    state["auto_update_stage"] = "idle";
    state["auto_update_message"] = "";
    state["last_update_error"] = "";
    state["pending_update_version"] = "";
    state["last_downloaded_version"] = "";
    state["last_applied_version"] = "";
    state["blocked_update_version"] = "";
    state["update_downloaded_package"] = "";
    state["last_update_manifest_url"] = "";
    state["current_running_version"] = version;
    // Null marks an id or a time that has no value yet, where the text fields use "".
    state["linked_user_id"] = nullptr;
    state["linked_user_pseudo"] = "";
    state["linked_user_courriel"] = "";
    state["pairing_status"] = "unlinked";
    state["pairing_message"] = "";
    state["gains_total_centimes"] = 0;
    state["gains_today_centimes"] = 0;
    state["gains_estimated_total_centimes"] = 0;
    state["last_credit_centimes"] = 0;
    state["last_gain_at"] = nullptr;
    state["lifecycle_status"] = "actif";
    state["lifecycle_message"] = "";
    state["lifecycle_requested_at"] = nullptr;
    state["lifecycle_relocation_completed_at"] = nullptr;
    state["lifecycle_uninstalled_at"] = nullptr;
    state["lifecycle_request_source"] = "";
    state["lifecycle_active_replica_count"] = 0;
    state["lifecycle_open_task_count"] = 0;
    state["lifecycle_can_finalize"] = false;
    // When (Unix seconds) the vault last fell back to the previous generation of its index; the
    // dashboard shows a danger alert while it is set (storage/vault_index_alert).
    state["vault_index_fallback_at"] = nullptr;
    // A storage directory the platform's profile proposed and the root rule refused: the value
    // (so that it is journalled once) and the dashboard's alert text.
    state["storage_directory_refused"] = "";
    state["storage_directory_refusal"] = "";
    // Causes of the owner's alerts (owner_insight/alert_causes.hpp): the start of the current
    // run of heartbeat failures, a token the platform refuses, the clock's offset from the
    // platform's, the integrity incidents of the last 24 hours, a vault the key cannot open.
    state["heartbeat_failing_since"] = nullptr;
    state["platform_token_refused_at"] = nullptr;
    state["platform_clock_skew_seconds"] = nullptr;
    state["platform_clock_checked_at"] = nullptr;
    state["integrity_incidents"] = Json::array();
    state["last_integrity_incident"] = "";
    state["vault_key_refused_at"] = nullptr;
    return state;
}

Json make_default_server_credentials() {
    Json credentials = Json::object();
    credentials["server_token"] = "";
    credentials["server_id"] = nullptr;
    credentials["issued_at"] = nullptr;
    return credentials;
}

// Running this again discards everything saved or overlaid since the previous run, because the
// live stores are copied afresh from the defaults.
void initialise_state_stores(const Settings& values, const std::filesystem::path& base_dir) {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = stores();
    s.default_node_config = make_default_node_config(values, base_dir);
    s.default_persisted_node_config = Json::object();
    // These five keys form the base of _persisted_node_payload. storage_zone, api_base_url and
    // heartbeat_interval are left out of it.
    for (const char* key :
         {"server_name", "comment", "pairing_code", "storage_directory", "storage_limit_gb"}) {
        s.default_persisted_node_config[key] = s.default_node_config[key];
    }
    s.default_runtime_state = make_default_runtime_state(values);
    s.default_server_credentials = make_default_server_credentials();
    s.node_config = s.default_node_config;
    s.runtime_state = s.default_runtime_state;
    // Only the live state gets the boot time, so it has to follow the copy from the defaults,
    // which would otherwise overwrite it.
    s.runtime_state["last_boot_at"] = support::unix_now();
    s.server_credentials = s.default_server_credentials;
    // Set last: if a step above throws, the next ready_stores starts the initialisation again.
    s.initialised = true;
}

// These accessors return references into the static stores. The objects stay in place, but their
// contents are replaced whenever initialise_state_stores runs.
const Json& DEFAULT_NODE_CONFIG() { return ready_stores().default_node_config; }
const Json& DEFAULT_PERSISTED_NODE_CONFIG() { return ready_stores().default_persisted_node_config; }
const Json& DEFAULT_RUNTIME_STATE() { return ready_stores().default_runtime_state; }
const Json& DEFAULT_SERVER_CREDENTIALS() { return ready_stores().default_server_credentials; }

Json _persisted_node_payload(const Json& payload) {
    // The copy of the defaults guarantees that the five base keys are present, even when the
    // payload has none of them.
    Json persisted = DEFAULT_PERSISTED_NODE_CONFIG();
    for (std::string_view key : EDITABLE_NODE_KEYS) {
        if (const Json* value = support::member(payload, key)) {
            persisted[std::string(key)] = *value;
        }
    }
    return persisted;
}

Json load_node_config() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    return ready_stores().node_config;
}

Json save_node_config(const Json& config) {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = ready_stores();
    // Starting from the live configuration matters: _persisted_node_payload fills a missing base
    // key with its default, so passing config alone would reset settings the caller merely left
    // out.
    Json merged = s.node_config;
    if (config.is_object()) {
        for (const auto& [key, value] : config.items()) {
            // Keys that are not editable are skipped without an error, so a caller sees from the
            // returned configuration what was taken.
            if (is_editable_node_key(key)) {
                merged[key] = value;
            }
        }
    }
    const Json persisted = _persisted_node_payload(merged);
    // Written key by key instead of replacing the store, so that entries outside the payload, such
    // as an overlaid one, stay as they are.
    for (const auto& [key, value] : persisted.items()) {
        s.node_config[key] = value;
    }
    return s.node_config;
}

Json overlay_node_config(const Json& updates) {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = ready_stores();
    // Unlike save_node_config, this applies no filter: any key is written, including one that is
    // not editable or not yet present. An argument that is not an object changes nothing.
    if (updates.is_object()) {
        for (const auto& [key, value] : updates.items()) {
            s.node_config[key] = value;
        }
    }
    return s.node_config;
}

Json load_runtime_state() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = ready_stores();
    // A save that dropped last_boot_at resets it; the next load stamps the load's own time.
    if (support::is_empty(support::member(s.runtime_state, "last_boot_at"))) {
        // The time is written to the store, not just to the result, so later loads return the same
        // value until a save drops it again.
        s.runtime_state["last_boot_at"] = support::unix_now();
    }
    return s.runtime_state;
}

Json save_runtime_state(const Json& state) {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = ready_stores();
    // The caller should pass a full state, normally one from load_runtime_state with its changes.
    // To keep another thread's save from being lost in between, STATE_LOCK has to be held across
    // both calls.
    return replace_whole(s.runtime_state, s.default_runtime_state, state);
}

Json load_server_credentials() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    return ready_stores().server_credentials;
}

Json save_server_credentials(const Json& credentials) {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Stores& s = ready_stores();
    // Same rule as for the runtime state: a partial record resets the credentials it omits.
    return replace_whole(s.server_credentials, s.default_server_credentials, credentials);
}

}  // namespace tunnel_client

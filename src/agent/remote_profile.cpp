// The remote profile: reading it into the node configuration, and sending the owner's edits.
//
// Edited values never go straight into the local configuration; they come back only through
// the profile the platform returns. The read is cached for 60 seconds once it has succeeded;
// a failed exchange leaves the cache alone so that the next read goes out again.
#include "agent/remote_profile.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "storage/storage_root.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace {

constexpr const char* kProfilePath = "/api/servers/profile";
constexpr double kProfileCacheSeconds = 60.0;

// A trimmed text, or null when nothing is left.
Json trimmed_text_or_null(const Json* value) {
    std::string text = support::trim(support::as_text(value));
    return text.empty() ? Json(nullptr) : Json(std::move(text));
}

// The storage limit as a whole number of gigabytes; null for 0 (no limit declared).
Json storage_limit_member(const Json* value) {
    long long limit = 0;
    if (!support::is_empty(value)) {
        try {
            limit = support::integer_of(*value);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("Limite de stockage invalide: " +
                                        support::as_text(value).substr(0, 64));
        }
    }
    return limit == 0 ? Json(nullptr) : Json(limit);
}

// Checks an answer of the profile endpoint and applies the profile it carries. Nothing is
// applied when the answer's shape is wrong.
void apply_profile_of_answer(const Json& answer) {
    if (!answer.is_object()) {
        throw std::runtime_error("Réponse du profil distant invalide: objet JSON attendu.");
    }
    const Json* profile = support::member(answer, "profile");
    if (support::is_empty(profile)) {
        return;
    }
    if (!profile->is_object()) {
        throw std::runtime_error("Profil distant invalide: objet JSON attendu.");
    }
    apply_remote_profile(*profile);
}

// Records a refused storage directory for the dashboard's alert; journals it on SECURITY the
// first time that value is refused.
void record_refused_directory(const Json& proposed, const std::string& alert) {
    const std::string value = proposed.dump();
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        if (support::as_text(support::member(state, "storage_directory_refused")) == value) {
            return;
        }
        state["storage_directory_refused"] = value;
        state["storage_directory_refusal"] = alert;
        save_runtime_state(state);
    }
    append_log(alert, "WARNING", "SECURITY");
}

void clear_refused_directory() {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Json state = load_runtime_state();
    if (support::as_text(support::member(state, "storage_directory_refused")).empty()) {
        return;
    }
    state["storage_directory_refused"] = "";
    state["storage_directory_refusal"] = "";
    save_runtime_state(state);
}

// A storage directory that the profile proposes goes through the root rule before it is
// merged: a refused one is dropped from the changes, so that the root in force stays.
void screen_storage_directory(Json& updates) {
    const Json* proposed = support::member(updates, "storage_directory");
    if (proposed == nullptr) {
        return;
    }
    const Json config = load_node_config();
    const Json* current = support::member(config, "storage_directory");
    if (current != nullptr && *current == *proposed) {
        clear_refused_directory();
        return;
    }
    const std::filesystem::path resolved =
        storage_roots::resolve(configured_storage_root(Json{{"storage_directory", *proposed}}));
    const std::optional<std::string> refusal =
        storage_roots::refusal_of_proposed_root(resolved, storage_roots::current_context());
    if (!refusal) {
        clear_refused_directory();
        return;
    }
    const std::u8string kept = storage_roots::resolve(configured_storage_root(config)).u8string();
    const std::u8string refused = resolved.u8string();
    record_refused_directory(
        *proposed,
        "Répertoire de stockage refusé : " + std::string(refused.begin(), refused.end()) + " (" +
            *refusal + "). Le répertoire " + std::string(kept.begin(), kept.end()) +
            " reste en service.");
    updates.erase("storage_directory");
}

}  // namespace

Json _config_updates_from_remote_profile(const Json& profile) {
    Json updates = Json::object();
    if (support::is_empty(profile)) {
        return updates;
    }
    for (const auto& [config_key, profile_key] : REMOTE_PROFILE_KEYS) {
        const Json* value = support::member(profile, profile_key);
        // Absent or null keeps the local value; anything else, "" and 0 included, replaces it.
        if (value == nullptr || value->is_null()) {
            continue;
        }
        updates[std::string(config_key)] = *value;
    }
    const std::string zone = support::trim(
        support::as_text(support::or_else(support::member(profile, "zone_stockage"), "")));
    if (!zone.empty()) {
        updates["storage_zone"] = zone;
    }
    return updates;
}

Json apply_remote_profile(const Json& profile) {
    Json updates = _config_updates_from_remote_profile(profile);
    screen_storage_directory(updates);
    if (updates.empty()) {
        return load_node_config();
    }
    // The overlay holds STATE_LOCK for the whole merge; it is the only writer of storage_zone.
    return overlay_node_config(updates);
}

Json build_remote_profile_payload(const Json& config) {
    const std::string& default_zone = settings().DEFAULT_STORAGE_ZONE;
    std::string zone = support::trim(
        support::as_text(support::or_else(support::member(config, "storage_zone"), default_zone)));
    if (zone.empty()) {
        zone = default_zone;
    }
    // Built before anything else, so that an unreadable limit fails before any request.
    Json limit = storage_limit_member(support::member(config, "storage_limit_gb"));

    Json body = Json::object();
    body["nom"] = trimmed_text_or_null(support::member(config, "server_name"));
    body["commentaire"] = trimmed_text_or_null(support::member(config, "comment"));
    body["repertoire_stockage"] =
        trimmed_text_or_null(support::member(config, "storage_directory"));
    body["zone_stockage"] = zone;
    body["limite_stockage_go"] = std::move(limit);
    body["adresse_mac"] = get_mac_address();
    return body;
}

Json TunnelClient::sync_remote_profile(bool force) {
    // Taken before the request: the cache window runs from when the read started.
    const double started_at = now();
    if (!force && remote_profile_loaded.load() &&
        started_at - last_remote_profile_sync_at.load() < kProfileCacheSeconds) {
        return Json{{"ok", true}, {"profile", load_node_config()}};
    }

    const Json config = load_node_config();
    RequestOptions options;
    options.params.emplace_back("adresse_mac", get_mac_address());
    const support::http::Response response = _request(config, "GET", kProfilePath, options);
    support::http::raise_for_status(response, "GET");
    Json answer = response.json();
    apply_profile_of_answer(answer);

    last_remote_profile_sync_at = started_at;
    remote_profile_loaded = true;
    return answer;
}

Json TunnelClient::update_remote_profile(const Json& updates) {
    // The merged copy is only sent; the local configuration changes when the answer's profile
    // is applied.
    Json merged = load_node_config();
    if (updates.is_object()) {
        for (const auto& [key, value] : updates.items()) {
            if (is_editable_node_key(key)) {
                merged[key] = value;
            }
        }
    }

    RequestOptions options;
    options.json = build_remote_profile_payload(merged);
    const support::http::Response response = _request(merged, "POST", kProfilePath, options);
    support::http::raise_for_status(response, "POST");
    Json answer = response.json();
    apply_profile_of_answer(answer);

    last_remote_profile_sync_at = now();
    remote_profile_loaded = true;
    append_log("Paramètres serveur synchronisés avec la plateforme.", "INFO", "CONFIG");
    return answer;
}

}  // namespace tunnel_client

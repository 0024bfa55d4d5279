// The heartbeat exchange: the node posts a summary of its snapshot and stores what the platform
// answers (credentials, vault key, software offer, account link, earnings, lifecycle).
//
// The exchange never raises: every failure, including a malformed answer, ends in the failure
// record. Each record step loads the runtime state, changes it and saves it back while holding
// STATE_LOCK; no lock is held while the request is under way. Values the platform sends are
// read by the shared value rules ("empty", "else", "as text", "integer of"), so an answer with a
// missing, null, mistyped or oversized member is stored as received, defaulted, or makes the
// exchange count as failed; it never brings the node down.
#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/clock.hpp"
#include "support/http_client.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"
#include "support/version.hpp"

namespace tunnel_client {

namespace {

using support::as_text;
using support::is_empty;
using support::member;

constexpr std::string_view kHeartbeatPath = "/api/servers/heartbeat";

// The interval announced when the configuration holds none.
constexpr long long kFallbackIntervalSeconds = 30;

// Recorded when a failure carries no text of its own, so that the dashboard still shows one.
constexpr std::string_view kUnknownFailure = "Erreur inconnue pendant le heartbeat.";

// "A, else B, as text".
std::string text_or(const Json* value, std::string_view fallback) {
    return is_empty(value) ? std::string(fallback) : as_text(*value);
}

// "Integer of A, else 0": an empty value gives 0, anything that is not a whole number raises.
long long integer_or_zero(const Json* value) {
    return is_empty(value) ? 0 : support::integer_of(*value);
}

// A value as the platform sent it; null when absent.
Json as_received(const Json* value) {
    return value == nullptr ? Json(nullptr) : *value;
}

// A counter of our own bookkeeping; anything but a whole number counts as 0, so that the
// failure record, which must not raise, can always count.
long long stored_count(const Json& state, std::string_view key) {
    const Json* value = member(state, key);
    return value != nullptr && value->is_number_integer() ? value->get<long long>() : 0;
}

std::runtime_error invalid_answer(std::string_view detail) {
    return std::runtime_error(fmt::format("Réponse de heartbeat invalide: {}", detail));
}

// An answer section: an empty one counts as an empty object, one that is not an object makes
// the step fail. The text names the section only, never its content (it may hold a secret).
const Json& section_of(const Json& response, std::string_view name) {
    static const Json kEmptySection = Json::object();
    const Json* value = member(response, name);
    if (is_empty(value)) {
        return kEmptySection;
    }
    if (!value->is_object()) {
        throw invalid_answer(fmt::format("la section {} n'est pas un objet.", name));
    }
    return *value;
}

// The 15 members of the request, in wire order.
Json build_heartbeat_body(const Json& config, const Json& snapshot) {
    const auto from_snapshot = [&snapshot](std::string_view key) {
        return as_received(member(snapshot, key));
    };
    const std::string code =
        support::to_upper_ascii(support::trim(as_text(member(config, "pairing_code"))));
    // The configured value itself, not the effective cadence: 0 or nothing announces 30.
    long long interval = integer_or_zero(member(config, "heartbeat_interval"));
    if (interval == 0) {
        interval = kFallbackIntervalSeconds;
    }

    Json body = Json::object();
    // The first twelve members are the snapshot's own keys, in wire order.
    for (const char* key : {"nom", "hote", "port", "commentaire", "repertoire_stockage",
                            "zone_stockage", "limite_stockage_go", "ram_go", "cpu_threads",
                            "adresse_mac", "espace_libre_go", "score_sante"}) {
        body[key] = from_snapshot(key);
    }
    body["version_logiciel"] = settings().SOFTWARE_VERSION;
    body["code_association"] = code.empty() ? Json(nullptr) : Json(code);
    body["heartbeat_interval_secondes"] = interval;
    return body;
}

bool is_pairing_refusal(const std::string& status) {
    return status == "used" || status == "expired" || status == "invalid" || status == "conflict";
}

bool is_withdrawal_in_progress(const std::string& status) {
    return status == "relocalisation" || status == "retrait_demande";
}

}  // namespace

bool TunnelClient::sync_now() {
    Json config = load_node_config();
    // A snapshot that cannot be built reaches the caller: no exchange took place.
    Json snapshot = get_server_snapshot(config);
    _push_api_heartbeat(config, snapshot);
    return api_connected.load() && last_heartbeat_error.get().empty();
}

void TunnelClient::_push_api_heartbeat(const Json& config, const Json& snapshot) {
    std::string error;
    try {
        RequestOptions options;
        options.json = build_heartbeat_body(config, snapshot);
        const support::http::Response response = _request(config, "POST", kHeartbeatPath, options);
        support::http::raise_for_status(response, "POST");
        const Json answer = response.json();
        _record_heartbeat_success(snapshot, answer);
        return;
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error.clear();
    }
    if (error.empty()) {
        error = kUnknownFailure;
    }
    _record_heartbeat_failure(error);
}

void TunnelClient::_record_heartbeat_success(const Json& snapshot, const Json& response) {
    bool recovery = false;
    long long success_total = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        recovery = as_text(member(state, "last_heartbeat_status")) == "error";
        success_total = stored_count(state, "heartbeat_success_total") + 1;
        state["heartbeat_success_total"] = success_total;
        state["consecutive_heartbeat_failures"] = 0;
        state["last_heartbeat_status"] = "ok";
        state["last_heartbeat_error"] = "";
        state["heartbeat_failing_since"] = nullptr;
        save_runtime_state(state);
    }

    api_connected = true;
    last_heartbeat_error.set("");
    last_heartbeat_at.set(now());
    if (!response.is_object()) {
        throw invalid_answer("un objet JSON est attendu.");
    }
    // Unset when absent: an earlier identifier does not outlive an answer that lacks it.
    const Json node_id = as_received(member(response, "server_id"));
    server_id.set(node_id);

    _persist_server_auth_state(response);
    _persist_update_state(as_received(member(response, "software")));
    _persist_vault_state(response);
    _persist_account_and_earnings_state(response);
    _persist_lifecycle_state(response);

    // The first success, every tenth and every recovery: enough to follow the node without
    // a line every two minutes.
    if (recovery || success_total == 1 || success_total % 10 == 0) {
        append_log(fmt::format("Heartbeat confirmé. Serveur #{} synchronisé, score {}/100, espace "
                               "libre {} Go.",
                               text_or(&node_id, "?"), as_text(member(snapshot, "score_sante")),
                               as_text(member(snapshot, "espace_libre_go"))),
                   "INFO", "HEARTBEAT");
    }
}

void TunnelClient::_record_heartbeat_failure(const std::string& error) {
    bool worth_a_line = false;
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        const std::string previous_error = text_or(member(state, "last_heartbeat_error"), "");
        const long long consecutive = stored_count(state, "consecutive_heartbeat_failures") + 1;
        state["heartbeat_failure_total"] = stored_count(state, "heartbeat_failure_total") + 1;
        state["consecutive_heartbeat_failures"] = consecutive;
        state["last_heartbeat_status"] = "error";
        state["last_heartbeat_error"] = error;
        // The start of this run of failures, for the owner's alert after 10 minutes.
        if (consecutive == 1 || is_empty(member(state, "heartbeat_failing_since"))) {
            state["heartbeat_failing_since"] = now();
        }
        save_runtime_state(state);
        // A run of identical failures is told at its 1st, 3rd and 5th exchange, then only when
        // the text changes.
        worth_a_line =
            error != previous_error || consecutive == 1 || consecutive == 3 || consecutive == 5;
    }

    api_connected = false;
    last_heartbeat_error.set(error);
    if (worth_a_line) {
        append_log("Heartbeat en échec: " + error, "ERROR", "HEARTBEAT");
    }
}

void TunnelClient::_persist_server_auth_state(const Json& response) {
    const Json& auth = section_of(response, "server_auth");
    const std::string issued_token = support::trim(as_text(member(auth, "issued_token")));
    if (issued_token.empty()) {
        return;
    }
    const Json* top_level_id = member(response, "server_id");
    Json credentials = Json::object();
    credentials["server_token"] = issued_token;
    credentials["server_id"] =
        is_empty(top_level_id) ? as_received(member(auth, "server_id")) : *top_level_id;
    credentials["issued_at"] = as_received(member(auth, "issued_at"));
    const Json saved = save_server_credentials(credentials);

    // A freshly provisioned node starts over: a pending pairing code is not sent again.
    save_node_config(Json{{"pairing_code", ""}});
    append_log(fmt::format("Jeton individuel du serveur provisionné (serveur #{}).",
                           text_or(member(saved, "server_id"), "?")),
               "INFO", "SECURITY");
}

void TunnelClient::_persist_update_state(const Json& software) {
    if (is_empty(software)) {
        return;
    }
    if (!software.is_object()) {
        throw invalid_answer("la section software n'est pas un objet.");
    }
    const std::string& running = settings().SOFTWARE_VERSION;

    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Json state = load_runtime_state();
    const std::string latest = text_or(member(software, "latest_version"),
                                       text_or(member(state, "latest_version"), running));
    const std::string minimum = text_or(member(software, "minimum_version"),
                                        text_or(member(state, "minimum_version"), latest));
    const bool available = support::_compare_versions(running, latest) < 0;
    const bool required = support::_compare_versions(running, minimum) < 0;

    const bool was_available = support::truth_of(member(state, "update_available"));
    const bool was_required = support::truth_of(member(state, "update_required"));
    const std::string previous_latest = text_or(member(state, "latest_version"), "");

    // A heartbeat never clears an announced location or notes: a member without them keeps the
    // earlier values for the automatic update.
    const std::string update_url =
        text_or(member(software, "update_url"), text_or(member(state, "update_url"), ""));
    const std::string release_notes =
        text_or(member(software, "release_notes"), text_or(member(state, "release_notes"), ""));

    state["latest_version"] = latest;
    state["minimum_version"] = minimum;
    state["update_url"] = update_url;
    state["release_notes"] = release_notes;
    state["update_available"] = available;
    state["update_required"] = required;
    state["last_update_check_at"] =
        text_or(member(software, "checked_at"), support::utc_iso8601(now()));
    save_runtime_state(state);

    // The journal shows the address without what may carry a secret (a signed query, a
    // password); the state keeps it whole for the download.
    const std::string shown_url =
        update_url.empty() ? "non renseigné" : support::http::url_for_messages(update_url);
    const bool latest_changed = latest != previous_latest;
    if (required && (latest_changed || !was_required)) {
        append_log(fmt::format("Mise à jour obligatoire détectée vers {}. Téléchargement: {}.",
                               latest, shown_url),
                   "WARNING", "UPDATE");
    } else if (available && (latest_changed || !was_available)) {
        append_log(
            fmt::format("Nouvelle version disponible: {}. Téléchargement: {}.", latest, shown_url),
            "INFO", "UPDATE");
    } else if (was_available && !available) {
        append_log("Le logiciel serveur est désormais à jour.", "INFO", "UPDATE");
    }
}

void TunnelClient::_persist_vault_state(const Json& response) {
    const Json& vault = section_of(response, "vault");
    std::string key = support::trim(as_text(member(vault, "key")));
    // An answer without a key keeps the one already held; nothing ever clears it.
    if (!key.empty()) {
        vault_key_b64.set(std::move(key));
    }
}

void TunnelClient::_persist_account_and_earnings_state(const Json& response) {
    const Json& account = section_of(response, "account");
    const Json& pairing = section_of(response, "pairing");
    const Json& earnings = section_of(response, "earnings");

    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Json state = load_runtime_state();
    const Json previous_user_id = as_received(member(state, "linked_user_id"));
    const std::string previous_status = as_text(member(state, "pairing_status"));
    const std::string previous_message = as_text(member(state, "pairing_message"));

    const Json user_id = as_received(member(account, "user_id"));
    const std::string pseudo = text_or(member(account, "pseudo"), "");
    const std::string status =
        text_or(member(pairing, "status"), text_or(member(state, "pairing_status"), "unlinked"));
    const std::string message = text_or(member(pairing, "message"), "");
    // Converted before anything is stored, so that a count the node cannot read leaves the
    // whole step undone.
    const long long total = integer_or_zero(member(earnings, "total_centimes"));
    const long long today = integer_or_zero(member(earnings, "today_centimes"));
    const Json* estimated_value = member(earnings, "estimated_total_centimes");
    const double estimated = is_empty(estimated_value) ? 0.0 : support::number_of(*estimated_value);
    const long long credited = integer_or_zero(member(earnings, "credited_centimes"));

    // Account and earnings follow each answer exactly: an answer without them unlinks the node
    // locally and zeroes the amounts. Only the pairing status falls back to the stored one.
    state["linked_user_id"] = user_id;
    state["linked_user_pseudo"] = pseudo;
    state["linked_user_courriel"] = text_or(member(account, "courriel"), "");
    state["pairing_status"] = status;
    state["pairing_message"] = message;
    state["gains_total_centimes"] = total;
    state["gains_today_centimes"] = today;
    state["gains_estimated_total_centimes"] = estimated;
    state["last_credit_centimes"] = credited;
    state["last_gain_at"] = as_received(member(earnings, "last_gain_at"));
    save_runtime_state(state);

    if (status == "linked" && !is_empty(user_id) && user_id != previous_user_id) {
        // The code did its work: it is not sent again.
        save_node_config(Json{{"pairing_code", ""}});
        const std::string shown = pseudo.empty() ? "#" + as_text(user_id) : pseudo;
        append_log(fmt::format("Serveur associé au compte {}.", shown), "INFO", "ACCOUNT");
    } else if (is_pairing_refusal(status) && !message.empty() &&
               (status != previous_status || message != previous_message)) {
        append_log(message, "WARNING", "ACCOUNT");
    }
}

void TunnelClient::_persist_lifecycle_state(const Json& response) {
    const Json& lifecycle = section_of(response, "lifecycle");
    if (is_empty(lifecycle)) {
        return;
    }

    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Json state = load_runtime_state();
    const std::string previous_status = text_or(member(state, "lifecycle_status"), "actif");
    const std::string previous_message = text_or(member(state, "lifecycle_message"), "");

    const std::string status = text_or(member(lifecycle, "status"), "actif");
    const std::string message = text_or(member(lifecycle, "message"), "");
    const long long replicas = integer_or_zero(member(lifecycle, "active_replica_count"));
    const long long open_tasks = integer_or_zero(member(lifecycle, "open_task_count"));

    state["lifecycle_status"] = status;
    state["lifecycle_message"] = message;
    state["lifecycle_requested_at"] = as_received(member(lifecycle, "requested_at"));
    state["lifecycle_relocation_completed_at"] =
        as_received(member(lifecycle, "relocation_completed_at"));
    state["lifecycle_uninstalled_at"] = as_received(member(lifecycle, "uninstalled_at"));
    state["lifecycle_request_source"] = text_or(member(lifecycle, "request_source"), "");
    state["lifecycle_active_replica_count"] = replicas;
    state["lifecycle_open_task_count"] = open_tasks;
    state["lifecycle_can_finalize"] = support::truth_of(member(lifecycle, "can_finalize"));
    save_runtime_state(state);

    if (status != previous_status || (!message.empty() && message != previous_message)) {
        const char* level = is_withdrawal_in_progress(status) ? "WARNING" : "INFO";
        const std::string text =
            message.empty() ? fmt::format("Cycle de vie du serveur mis à jour: {}.", status)
                            : message;
        append_log(text, level, "LIFECYCLE");
    }
}

}  // namespace tunnel_client

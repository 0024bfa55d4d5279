// Task processing: one poll of GET /api/servers/tasks/next per pass of the agent loop, the
// dispatch of the task to its blob handler, and the bookkeeping of the outcome (transport
// status, task counters, journal lines, incident and failure reports to the platform).
//
// Every failure of a task is caught here and turned into counters, a journal line, an
// integrity incident report when its text names one, and a failure report; nothing a task
// record holds (missing members, wrong JSON types, an absurd id) can end the agent loop. Each
// runtime-state update holds STATE_LOCK from its load to its save; no lock is held while a
// request is under way.
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "agent/blob_handlers.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/activity_counters.hpp"
#include "owner_insight/alert_causes.hpp"
#include "support/crypto.hpp"
#include "support/http_client.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace {

using support::as_text;
using support::is_empty;
using support::member;

constexpr std::string_view kTaskPollPath = "/api/servers/tasks/next";
constexpr std::string_view kSecurityEventsPath = "/api/servers/security-events";
constexpr std::size_t kReportedErrorCharacters = 1900;

constexpr std::string_view kStoreBlob = "stocker_blob";
constexpr std::string_view kDeleteBlob = "supprimer_blob";
constexpr std::string_view kReturnBlob = "recuperer_blob";

// Texts of failures that carry no message of their own.
constexpr std::string_view kUnknownTaskFailure = "Erreur inconnue pendant la tâche.";
constexpr std::string_view kUnknownTransportFailure = "Erreur inconnue pendant la requête.";

// The texts that mark an integrity incident, looked for in the lower-cased error.
constexpr std::string_view kIncidentMarkers[] = {
    "empreinte coffre invalide", "blob local a été modifié",   "checksum",
    "objet coffre introuvable",  "segment coffre introuvable", "blob introuvable",
};
constexpr std::string_view kCriticalMarkers[] = {"modifié", "checksum", "empreinte"};

// A counter of our own bookkeeping; anything but a whole number counts as 0.
long long stored_count(const Json& state, std::string_view key) {
    const Json* value = member(state, key);
    return value != nullptr && value->is_number_integer() ? value->get<long long>() : 0;
}

// A value as the platform sent it; null when absent.
Json as_received(const Json* value) {
    return value == nullptr ? Json(nullptr) : *value;
}

// --- UTF-8 helpers: the error texts are UTF-8, but one from the file system may not be. ---

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the code point at `pos` and advances past it; an invalid sequence gives U+FFFD and
// advances by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return cp;
}

// Lower case for the letters an error text can hold: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals.
char32_t to_lower_code_point(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        return cp + 0x20;
    }
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
        return cp + 0x20;
    }
    if (cp >= 0x100 && cp <= 0x137) {
        return cp | 1;
    }
    if (cp >= 0x139 && cp <= 0x148) {
        return (cp & 1) ? cp + 1 : cp;
    }
    if (cp >= 0x14A && cp <= 0x177) {
        return cp | 1;
    }
    if (cp == 0x178) {
        return 0xFF;
    }
    if (cp >= 0x179 && cp <= 0x17E) {
        return (cp & 1) ? cp + 1 : cp;
    }
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) {
        return cp + 0x20;
    }
    if (cp >= 0x410 && cp <= 0x42F) {
        return cp + 0x20;
    }
    if (cp >= 0x400 && cp <= 0x40F) {
        return cp + 0x50;
    }
    return cp;
}

std::string lower_case_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        append_code_point(out, to_lower_code_point(next_code_point(text, pos)));
    }
    return out;
}

// The first `count` characters of `text` as valid UTF-8 (an invalid byte becomes U+FFFD, so
// that the report can always be written as JSON).
std::string first_characters(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(std::min(text.size(), count * 4));
    std::size_t taken = 0;
    for (std::size_t pos = 0; pos < text.size() && taken < count; ++taken) {
        append_code_point(out, next_code_point(text, pos));
    }
    return out;
}

std::string reported_error(const std::string& error) {
    return first_characters(error, kReportedErrorCharacters);
}

bool contains_any(const std::string& text, const auto& markers) {
    for (std::string_view marker : markers) {
        if (text.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The task number as shown in journal lines: the id when it is a number, else "?".
std::string task_label(const Json& task) {
    const Json* id = member(task, "id");
    return id != nullptr && id->is_number() ? as_text(*id) : std::string("?");
}

std::string snapshot_mac(const Json& snapshot) {
    return as_text(member(snapshot, "adresse_mac"));
}

}  // namespace

bool TunnelClient::_process_one_task(const Json& config, const Json& snapshot) {
    Json answer;
    try {
        RequestOptions options;
        options.params = {{"adresse_mac", snapshot_mac(snapshot)}};
        const support::http::Response response = _request(config, "GET", kTaskPollPath, options);
        support::http::raise_for_status(response, "GET");
        answer = response.json();
        if (!answer.is_object()) {
            throw std::runtime_error("Réponse de tâche invalide: un objet JSON est attendu.");
        }
    } catch (const std::exception& failure) {
        const std::string text = failure.what();
        _record_transport_status(false,
                                 text.empty() ? std::string(kUnknownTransportFailure) : text);
        return false;
    }
    _record_transport_status(true);

    const Json* received = member(answer, "task");
    if (is_empty(received)) {
        return false;
    }
    const Json& task = *received;

    // A record that is not an object, or whose id cannot name it in a request path, cannot be
    // reported to the platform: it is counted and journalled only.
    std::string error;
    bool reportable = false;
    try {
        if (!task.is_object()) {
            throw std::runtime_error("Tâche invalide: un objet JSON est attendu.");
        }
        task_endpoint(as_received(member(task, "id")), "fail");
        reportable = true;

        const Json* type_value = member(task, "type_operation");
        if (is_empty(type_value)) {
            throw std::runtime_error("Type de tâche absent.");
        }
        const std::string type = as_text(*type_value);
        std::string message;
        if (type == kStoreBlob) {
            message = _store_blob(config, snapshot, task);
        } else if (type == kDeleteBlob) {
            message = _delete_blob(config, snapshot, task);
        } else if (type == kReturnBlob) {
            message = _return_blob(config, snapshot, task);
        } else {
            throw std::runtime_error("Type de tâche inconnu: " + type);
        }
        _record_task_success(task, message);
        return true;
    } catch (const support::crypto::AuthenticationError& failure) {
        // Only the vault's index authenticates on this path: the vault key held now does not
        // open it (a vault of another installation, or a key the platform changed).
        error = failure.what();
        note_vault_key_refused(now());
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = kUnknownTaskFailure;
    }

    _record_task_failure(task, error);
    if (!reportable) {
        return false;
    }
    if (_is_security_incident(error)) {
        note_integrity_incident(error, now());
        try {
            _report_security_incident(config, snapshot, task, error);
            append_log("Incident de sécurité signalé à l'API.", "WARNING", "SECURITY");
        } catch (const std::exception& failure) {
            append_log(std::string("Incident local détecté mais signalement API impossible: ") +
                           failure.what(),
                       "ERROR", "SECURITY");
        }
    }
    try {
        _mark_task_failed(config, task.at("id"), snapshot, error);
    } catch (const std::exception& failure) {
        const std::string text = failure.what();
        _record_transport_status(false,
                                 text.empty() ? std::string(kUnknownTransportFailure) : text);
    }
    return false;
}

void TunnelClient::_record_transport_status(bool success, const std::string& error) {
    const std::string recorded_error = success ? std::string() : error;
    std::string previous_status;
    std::string previous_error;
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        previous_status = as_text(member(state, "last_transport_status"));
        previous_error = as_text(member(state, "last_transport_error"));
        state["last_transport_status"] = success ? "ok" : "error";
        state["last_transport_error"] = recorded_error;
        save_runtime_state(state);
    }
    connected = success;
    last_transport_error.set(recorded_error);

    if (success) {
        if (previous_status == "error") {
            append_log("Canal de transport rétabli.", "INFO", "TRANSPORT");
        }
    } else if (previous_status != "error" || recorded_error != previous_error) {
        append_log("Transport en échec: " + recorded_error, "ERROR", "TRANSPORT");
    }
}

void TunnelClient::_record_task_success(const Json& task, const std::string& message) {
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        state["task_success_total"] = stored_count(state, "task_success_total") + 1;
        state["consecutive_task_failures"] = 0;
        save_runtime_state(state);
    }
    note_task_succeeded();
    count_task(as_text(member(task, "type_operation")), true);
    append_log(fmt::format("Tâche #{} {} terminée. {}", task_label(task),
                           as_text(member(task, "type_operation")), message),
               "INFO", "TASK");
}

void TunnelClient::_record_task_failure(const Json& task, const std::string& error) {
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        state["task_failure_total"] = stored_count(state, "task_failure_total") + 1;
        state["consecutive_task_failures"] = stored_count(state, "consecutive_task_failures") + 1;
        save_runtime_state(state);
    }
    const Json* type_value = member(task, "type_operation");
    const std::string type = is_empty(type_value) ? std::string("inconnue") : as_text(*type_value);
    count_task(is_empty(type_value) ? std::string() : type, false);
    append_log(fmt::format("Tâche #{} {} en échec: {}", task_label(task), type, error), "ERROR",
               "TASK");
}

void TunnelClient::_mark_task_failed(const Json& config, const Json& task_id, const Json& snapshot,
                                     const std::string& error) {
    RequestOptions options;
    options.json = Json::object();
    (*options.json)["adresse_mac"] = as_received(member(snapshot, "adresse_mac"));
    (*options.json)["erreur"] = reported_error(error);
    const support::http::Response response =
        _request(config, "POST", task_endpoint(task_id, "fail"), options);
    support::http::raise_for_status(response, "POST");
}

bool TunnelClient::_is_security_incident(const std::string& error) const {
    return contains_any(lower_case_text(error), kIncidentMarkers);
}

void TunnelClient::_report_security_incident(const Json& config, const Json& snapshot,
                                             const Json& task, const std::string& error) {
    const Json* payload = member(task, "payload");
    Json details = Json::object();
    details["source"] = "server_node";
    details["version_logiciel"] = settings().SOFTWARE_VERSION;
    details["serveur_nom"] = as_received(member(snapshot, "nom"));
    details["zone_stockage"] = as_received(member(snapshot, "zone_stockage"));

    Json report = Json::object();
    report["adresse_mac"] = as_received(member(snapshot, "adresse_mac"));
    report["niveau"] =
        contains_any(lower_case_text(error), kCriticalMarkers) ? "critical" : "warning";
    report["type_incident"] = "integrite_blob";
    report["message"] = reported_error(error);
    report["type_operation"] = as_received(member(task, "type_operation"));
    report["tache_fichier_id"] = as_received(member(task, "id"));
    report["identifiant_blob"] = as_received(member(task, "identifiant_blob"));
    report["chemin_relatif"] =
        payload != nullptr ? as_received(member(*payload, "chemin_relatif")) : Json(nullptr);
    report["details"] = std::move(details);

    RequestOptions options;
    options.json = std::move(report);
    const support::http::Response response = _request(config, "POST", kSecurityEventsPath, options);
    support::http::raise_for_status(response, "POST");
}

}  // namespace tunnel_client

// The node's withdrawal from the platform, in two steps started by the owner: the request
// (the platform stops placing blobs here and relocates those it still needs), then, once the
// platform allows it, the finalisation (the node forgets its credentials and its loop stops,
// while the dashboard stays up).
//
// Both exchanges raise on any failure; the dashboard turns the error into its message.
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace {

constexpr const char* kRequestPath = "/api/servers/decommission-request";
constexpr const char* kFinalizePath = "/api/servers/decommission-finalize";
constexpr const char* kDefaultRequestNote = "Retrait demandé depuis le panneau local du serveur.";
constexpr const char* kFinalizeNote = "Finalisation locale de la désinstallation.";

bool has_server_token() {
    return !support::trim(
                support::as_text(support::member(load_server_credentials(), "server_token")))
                .empty();
}

// Sends one lifecycle request and applies the lifecycle section of its answer.
Json send_lifecycle_request(TunnelClient& client, std::string_view path, const std::string& note) {
    if (!has_server_token()) {
        // Gives the platform a chance to provision the node first; the request goes out with
        // whatever token is current afterwards, even when this heartbeat failed.
        client.sync_now();
    }
    const Json config = load_node_config();
    const Json snapshot = get_server_snapshot(config);
    const Json* mac = support::member(snapshot, "adresse_mac");

    RequestOptions options;
    options.json = Json{{"adresse_mac", mac != nullptr ? *mac : Json(nullptr)},
                        {"source", "local"},
                        {"note", note}};
    const support::http::Response response = client._request(config, "POST", path, options);
    support::http::raise_for_status(response, "POST");
    Json answer = response.json();
    if (!answer.is_object()) {
        throw std::runtime_error("Réponse de l'API centrale invalide: objet JSON attendu.");
    }
    client._persist_lifecycle_state(answer);
    return answer;
}

}  // namespace

Json TunnelClient::request_decommission(const std::string& note) {
    std::string trimmed_note = support::trim(note);
    if (trimmed_note.empty()) {
        trimmed_note = kDefaultRequestNote;
    }
    Json answer = send_lifecycle_request(*this, kRequestPath, trimmed_note);
    append_log("Demande de retrait du serveur envoyée à l'API centrale.", "WARNING", "LIFECYCLE");
    return answer;
}

Json TunnelClient::finalize_decommission() {
    Json answer = send_lifecycle_request(*this, kFinalizePath, kFinalizeNote);

    // Only once the platform has accepted: a failed finalisation leaves the node as it was.
    save_server_credentials(
        Json{{"server_token", ""}, {"server_id", nullptr}, {"issued_at", nullptr}});
    save_node_config(Json{{"pairing_code", ""}});
    stop();
    append_log("Serveur retiré de la plateforme. Le logiciel local peut maintenant être supprimé.",
               "WARNING", "LIFECYCLE");
    return answer;
}

}  // namespace tunnel_client

// A node's withdrawal: requested, then its replicas relocated one step at a time (at each
// heartbeat and task poll), then ready to finalise; finalising withdraws it for good and
// revokes its server token.
//
//   actif -> retrait_demande -> relocalisation -> pret_desinstallation -> desinstalle
#include <algorithm>
#include <string>

#include "model_handlers.hpp"
#include "model_wire.hpp"
#include "support/clock.hpp"

namespace platform_sim::model {

namespace {

// These texts are stored in the node's record and sent in its lifecycle section. The message
// beside that section in a handler's answer is a separate text.
constexpr const char* kRequestedMessage =
    "Demande de retrait enregistrée. Aucun nouveau blob ne sera placé sur ce serveur.";
constexpr const char* kRelocatingMessage =
    "Relocalisation des blobs de ce serveur vers d'autres serveurs en cours.";
constexpr const char* kReadyMessage =
    "Relocalisation terminée. Le logiciel local peut être désinstallé.";
constexpr const char* kUninstalledMessage = "Serveur retiré de la plateforme.";

support::Json text_or_null(const std::string& text) {
    return text.empty() ? support::Json(nullptr) : support::Json(text);
}

// Reads the node through lifecycle_section, so the caller must hold the lock and must have
// finished changing the node.
SimAnswer lifecycle_answer(const ModelState& state, const NodeRecord& node,
                           const std::string& message) {
    return json_answer(
        200, support::Json{{"message", message}, {"lifecycle", lifecycle_section(state, node)}});
}

}  // namespace

// Also true once the node is uninstalled: every status other than active counts, so a withdrawn
// node is excluded too.
bool withdrawal_under_way(const NodeRecord& node) {
    return node.lifecycle_status != kStatusActive;
}

// can_finalize uses the same status test as handle_decommission_finalize, so the node is told it
// may finalise exactly when that handler would carry it out. The open task count is computed at
// each call rather than stored.
support::Json lifecycle_section(const ModelState& state, const NodeRecord& node) {
    return support::Json{{"status", node.lifecycle_status},
                         {"message", text_or_null(node.lifecycle_message)},
                         {"requested_at", node.requested_at},
                         {"relocation_completed_at", node.relocation_completed_at},
                         {"uninstalled_at", node.uninstalled_at},
                         {"request_source", node.request_source},
                         {"active_replica_count", node.active_replica_count},
                         {"open_task_count", open_task_count(state, node)},
                         {"can_finalize", node.lifecycle_status == kStatusReadyToUninstall}};
}

// A fresh request does not stop at the relocating status: the same call goes on to move one
// replica. With 2 replicas and no open tasks, the first call leaves 1 and the second reaches 0 and
// marks the node ready. Active, ready and uninstalled nodes are left unchanged.
void advance_withdrawal(ModelState& state, NodeRecord& node, double now) {
    if (node.lifecycle_status == kStatusWithdrawalRequested) {
        node.lifecycle_status = kStatusRelocating;
        node.lifecycle_message = kRelocatingMessage;
    } else if (node.lifecycle_status != kStatusRelocating) {
        return;
    }
    // The count may already be 0 while a task is still open; the guard keeps it from going
    // negative on the calls that wait for that task.
    if (node.active_replica_count > 0) {
        --node.active_replica_count;
    }
    // Ready only once nothing is left to move and no task of the node is still running.
    if (node.active_replica_count == 0 && open_task_count(state, node) == 0) {
        node.lifecycle_status = kStatusReadyToUninstall;
        node.lifecycle_message = kReadyMessage;
        node.relocation_completed_at = iso_time(now);
    }
}

SimAnswer handle_decommission_request(ModelState& state, const RecordedRequest& request,
                                      const support::Json& body) {
    double now = support::unix_now();
    std::string source = trimmed_text_member(body, "source");

    // Taken before node_for because the reference it returns is used until the answer is built.
    std::lock_guard lock(state.mutex);
    NodeRecord& node = node_for(state, request, trimmed_text_member(body, "adresse_mac"));
    if (node.lifecycle_status == kStatusUninstalled) {
        return error_answer(409, "Ce serveur a déjà été retiré de la plateforme.");
    }
    // A repeated request succeeds without touching the record, so it neither restarts the
    // relocation nor changes the original request time and source. Uninstalled is tested before
    // this, since it also differs from active.
    if (node.lifecycle_status != kStatusActive) {
        return lifecycle_answer(state, node,
                                "Une demande de retrait est déjà en cours pour ce serveur.");
    }
    node.lifecycle_status = kStatusWithdrawalRequested;
    node.lifecycle_message = kRequestedMessage;
    node.requested_at = iso_time(now);
    node.relocation_completed_at = nullptr;
    node.request_source = source.empty() ? "local" : source;
    // The configured minimum lets relocation take several steps even on a node with few blobs: 1
    // blob and a minimum of 3 give a count of 3. The cast gives both arguments the one type
    // std::max needs.
    node.active_replica_count = std::max<long long>(static_cast<long long>(node.blobs.size()),
                                                    state.options.relocation_minimum_replicas);
    return lifecycle_answer(state, node, "Demande de retrait enregistrée.");
}

SimAnswer handle_decommission_finalize(ModelState& state, const RecordedRequest& request,
                                       const support::Json& body) {
    double now = support::unix_now();

    std::lock_guard lock(state.mutex);
    NodeRecord& node = node_for(state, request, trimmed_text_member(body, "adresse_mac"));
    if (node.lifecycle_status == kStatusUninstalled) {
        // A repeated finalisation (its first answer lost) finds the work done.
        return lifecycle_answer(state, node, "Ce serveur est déjà retiré de la plateforme.");
    }
    if (node.lifecycle_status == kStatusActive) {
        return error_answer(409, "Aucune demande de retrait n'est en cours pour ce serveur.");
    }
    // Only the requested and relocating statuses are meant here, as the others were handled above.
    // Finalising never advances the relocation itself; that happens in advance_withdrawal.
    if (node.lifecycle_status != kStatusReadyToUninstall) {
        return error_answer(
            409, "La relocalisation des blobs n'est pas terminée : finalisation impossible.");
    }
    // The record stays in the state with this status, which is how later heartbeats recognise the
    // node and withhold a new token and vault key.
    node.lifecycle_status = kStatusUninstalled;
    node.lifecycle_message = kUninstalledMessage;
    node.uninstalled_at = iso_time(now);
    node.active_replica_count = 0;
    node.blobs.clear();
    // The token is the key into server_tokens, so the entry must be erased before the node's own
    // copy is cleared; the other order would leave the token registered.
    if (!node.server_token.empty()) {
        state.server_tokens.erase(node.server_token);
        node.server_token.clear();
    }
    return lifecycle_answer(state, node,
                            "Désinstallation finalisée. Le logiciel local peut être supprimé.");
}

}  // namespace platform_sim::model

/*
 * Turns one index fall-back of the vault into a French journal line and a time stamp in the saved
 * runtime state.
 */
#include "storage/vault_index_alert.hpp"

#include <mutex>

#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"
#include "support/clock.hpp"

namespace tunnel_client {

namespace {

std::string_view cause_of(vault::IndexFault fault) {
    switch (fault) {
        case vault::IndexFault::missing:
            return "fichier absent";
        case vault::IndexFault::too_short:
            return "fichier tronqué";
        case vault::IndexFault::not_authenticated:
            break;
    }
    // Shared by not_authenticated and by a value outside the enumeration, so the message always
    // names a cause.
    return "authentification impossible";
}

}  // namespace

std::string vault_index_fallback_message(const vault::IndexFallback& event) {
    std::string message = "Index du coffre endommagé (";
    message += cause_of(event.fault);
    message +=
        ") : retour à la génération précédente de l'index. La dernière opération sur les blobs "
        "peut être perdue ; aucun objet du coffre n'est supprimé.";
    // An empty restore_error adds nothing; otherwise its text ends the message.
    if (!event.restore_error.empty())
        message += " L'index courant n'a pas pu être rétabli : " + event.restore_error;
    return message;
}

void report_vault_index_fallback(const vault::IndexFallback& event) {
    // Held from the journal line to the save: the state is loaded, changed and written back whole,
    // so another writer under this lock cannot slip in between and lose its update.
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    append_log(vault_index_fallback_message(event), "WARNING", "SECURITY");
    Json state = load_runtime_state();
    state[std::string(VAULT_INDEX_FALLBACK_KEY)] = support::unix_now();
    save_runtime_state(state);
}

}  // namespace tunnel_client

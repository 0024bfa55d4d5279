// GET "/": gathers what the page shows. The query's `flash` names the outcome of a recent action
// (flash_outcomes.hpp), whose message and alert level ("success" when empty) become the flash
// message; an unknown or expired token shows none, and no text of the address is ever shown as
// the node's own. `tab` is the tab ("overview" unless it is exactly "logs" or "history"). The
// history tab alone reads the node's history, for the
// period `range` names (history_charts.hpp); the other tabs never pay for it. The remote profile is refreshed first (at most once a minute, errors
// ignored), then the configuration is loaded, a snapshot is built from it, the agent's fields
// are read as they stand and the 40 newest journal entries are taken.
//
// Measuring the machine is the dearest step, so a view reuses the snapshot of a view taken less
// than a second earlier from the same configuration, unless an action ran since
// (forget_recent_snapshot).
//
// A snapshot that cannot be built (an unusable storage directory) leaves the page without
// measures and, unless an action's outcome is shown, shows "Mesure du serveur impossible :
// {error}" as a danger alert: the owner can still read the journal and correct the settings.
//
// A fall-back of the vault to the previous generation of its index, recorded in the runtime
// state (storage/vault_index_alert), is handed to the page in local time, for its own
// danger alert.
//
// What the vault holds is read from its index's running totals (one record, through the
// agent's vault key) for the storage card's line against the limit; the line is left out while
// the index cannot be read.
//
// Thread-safety: runs on the server's request threads alongside the agent thread; it reads
// shared state only through copying loads and whole-value field reads.
#pragma once

#include <optional>
#include <string>

#include "server_config_web/page_view.hpp"

namespace tunnel_client {
class TunnelClient;
}

namespace server_config_web {

// The query parameters of "/" that the page reads; each is absent when not given.
struct PageQuery {
    std::optional<std::string> flash;  // the token of an action's outcome
    std::optional<std::string> tab;
    std::optional<std::string> range;  // the history tab's period: "7j" or "90j"
};

std::string flash_level_of(const std::optional<std::string>& level);
std::string active_tab_of(const std::optional<std::string>& tab);

// Makes the next page view measure afresh; called after every action.
void forget_recent_snapshot();

PageValues collect_page_values(tunnel_client::TunnelClient& agent, const PageQuery& query);

}  // namespace server_config_web

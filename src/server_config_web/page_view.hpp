// The dashboard page: the values a page view hands over, and their rendering through the page
// template (page.mustache, compiled in as HTML_TEMPLATE). Every decision of the page (which
// card value, which chip, which withdrawal case, which tab) is taken here in C++; the template
// only places the prepared texts, and it escapes every one of them.
//
// The page is a pure function of its values, so the last rendering is kept and served
// again while those values stay the same (a page refreshed while nothing changed).
//
// Thread-safety: any number of request threads may render at once; the kept rendering is
// shared under a lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notifications/notification_dispatcher.hpp"
#include "owner_insight/owner_alerts.hpp"
#include "server_config_web/history_charts.hpp"
#include "server_config_web/stylesheet.hpp"
#include "support/json_values.hpp"
#include "support/log_line.hpp"

namespace server_config_web {

using support::Json;

// The values one page view shows, as the dashboard collects them.
struct PageValues {
    Json config;                          // the node configuration
    Json snapshot;                        // the server snapshot built from it
    std::vector<support::LogEntry> logs;  // newest first
    bool api_connected = false;
    bool transport_connected = false;
    std::optional<std::string> last_heartbeat_at;  // local time, absent before any success
    std::string last_heartbeat_error;
    std::string last_transport_error;
    Json server_id;                            // null when the platform has not named the node
    std::optional<std::string> flash_message;  // shown only when present and not empty
    std::string flash_level = "success";
    std::string active_tab = "overview";  // "overview", "logs" or "history"
    // The "Historique" tab's charts; collected only for that tab.
    std::optional<HistoryView> history;
    // Local time of the vault's latest fall-back to the previous generation of its index;
    // a danger alert on both tabs while present.
    std::optional<std::string> vault_index_fallback_at;
    // What the vault holds by its index's running totals, shown against the storage limit;
    // absent while it cannot be read (no vault key yet, an unusable storage directory).
    std::optional<std::uint64_t> vault_held_bytes;
    // The vault's object files that no blob names, from the agent's last count (vault tally);
    // a line on the storage card only when there are any.
    std::uint64_t vault_orphan_objects = 0;
    std::uint64_t vault_orphan_bytes = 0;
    // The owner's alerts (owner_insight/owner_alerts.hpp): a card at the top of the overview,
    // absent when there are none. The storage and vault-index alerts it holds are not repeated
    // above the overview's tabs; the journal tab keeps them as danger alerts.
    std::vector<tunnel_client::OwnerAlert> owner_alerts;
    // The owner's notification channels (notifications/notification_dispatcher.hpp), without
    // their secrets, each with its last sending; empty when none is configured.
    std::vector<tunnel_client::ChannelStatus> notification_channels;

    bool operator==(const PageValues&) const = default;
};

// The whole HTML document for `values`.
std::string render_page(const PageValues& values);

// The text of the page's one <style> block, as the rendered page carries it (the security
// policy allows exactly this block by its digest).
std::string page_style_block();

}  // namespace server_config_web

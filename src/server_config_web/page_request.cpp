#include "server_config_web/page_request.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/history_store.hpp"
#include "notifications/node_notifications.hpp"
#include "owner_insight/owner_alerts.hpp"
#include "server_config_web/flash_outcomes.hpp"
#include "storage/vault_index_alert.hpp"
#include "support/clock.hpp"

namespace server_config_web {

namespace {

using support::Json;

// Measuring the machine costs more than everything else a page view does, so a view reuses the
// snapshot of another view taken less than a second earlier from the same configuration, as
// long as no action ran in between. The page then shows the agent's bookkeeping and the
// machine's readings as they were up to a second before; after an action (the pairing code,
// the withdrawal), the page that follows is always measured afresh.
class RecentSnapshot {
  public:
    Json take(const Json& config) {
        const auto now = std::chrono::steady_clock::now();
        const unsigned long generation = actions_.load();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!snapshot_.is_null() && generation == generation_ &&
                now - taken_at_ < kReuseWindow && config == config_) {
                return snapshot_;
            }
        }
        Json snapshot = tunnel_client::get_server_snapshot(config);
        std::lock_guard<std::mutex> guard(lock_);
        taken_at_ = now;
        generation_ = generation;
        config_ = config;
        snapshot_ = snapshot;
        return snapshot;
    }

    void forget() { ++actions_; }

  private:
    static constexpr std::chrono::seconds kReuseWindow{1};
    std::atomic<unsigned long> actions_{0};
    std::mutex lock_;
    std::chrono::steady_clock::time_point taken_at_;
    unsigned long generation_ = 0;
    Json config_;
    Json snapshot_;
};

RecentSnapshot& recent_snapshot() {
    static RecentSnapshot recent;
    return recent;
}

Json page_snapshot(const Json& config) {
    return recent_snapshot().take(config);
}

// What the vault holds, by its index's running totals (one record read, never a walk of the
// objects); nullopt while that cannot be read: no vault key yet, an unusable storage
// directory, an unreadable index.
std::optional<std::uint64_t> vault_bytes_held(const tunnel_client::TunnelClient& agent,
                                              const Json& config) {
    try {
        return agent._vault_bytes_held(config);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void forget_recent_snapshot() {
    recent_snapshot().forget();
}

std::string flash_level_of(const std::optional<std::string>& level) {
    return level && !level->empty() ? *level : std::string("success");
}

std::string active_tab_of(const std::optional<std::string>& tab) {
    if (tab == "logs" || tab == "history") {
        return *tab;
    }
    return "overview";
}

PageValues collect_page_values(tunnel_client::TunnelClient& agent, const PageQuery& query) {
    PageValues values;
    // Only an outcome the node kept is shown; the address carries no text of it.
    if (query.flash) {
        const std::optional<Flash> flash =
            dashboard_flash_outcomes().recall(*query.flash, FlashOutcomes::Clock::now());
        if (flash && !flash->message.empty()) {
            values.flash_message = flash->message;
            values.flash_level = flash_level_of(flash->level);
        }
    }
    values.active_tab = active_tab_of(query.tab);

    try {
        agent.sync_remote_profile(false);
    } catch (...) {
        // The page is then drawn from the stored configuration; the heartbeat and transport
        // cards show the last errors.
    }
    values.config = tunnel_client::load_node_config();
    try {
        values.snapshot = page_snapshot(values.config);
    } catch (const std::exception& error) {
        // An unusable storage directory makes every measurement fail. The page is still drawn,
        // without measures, so that the owner reads the journal and can correct the settings.
        values.snapshot = Json::object();
        if (!values.flash_message) {
            values.flash_message = std::string("Mesure du serveur impossible : ") + error.what();
            values.flash_level = "danger";
        }
    }

    const std::optional<double> last_heartbeat_at = agent.last_heartbeat_at.get();
    if (last_heartbeat_at && *last_heartbeat_at != 0.0) {
        values.last_heartbeat_at = support::local_timestamp(*last_heartbeat_at);
    }
    values.api_connected = agent.api_connected.load();
    values.transport_connected = agent.connected.load();
    values.last_heartbeat_error = agent.last_heartbeat_error.get();
    values.last_transport_error = agent.last_transport_error.get();
    values.server_id = agent.server_id.get();
    values.vault_held_bytes = vault_bytes_held(agent, values.config);
    const Json state = tunnel_client::load_runtime_state();
    const Json* fallback_at =
        support::member(state, tunnel_client::VAULT_INDEX_FALLBACK_KEY);
    if (fallback_at != nullptr && fallback_at->is_number()) {
        values.vault_index_fallback_at = support::local_timestamp(fallback_at->get<double>());
    }
    const tunnel_client::VaultTally tally = tunnel_client::vault_tally();
    if (tally.orphans_known) {
        values.vault_orphan_objects = tally.orphan_objects;
        values.vault_orphan_bytes = tally.orphan_bytes;
    }
    values.owner_alerts =
        tunnel_client::observe_owner_alerts(values.snapshot, state, tally, support::unix_now());
    if (const auto notifications = tunnel_client::node_notifications()) {
        values.notification_channels = notifications->status();
    }
    values.logs = tunnel_client::read_logs();
    if (values.active_tab == "history") {
        const std::string range = history_range_of(query.range);
        values.history = build_history_view(
            history_points(tunnel_client::node_history().rings(), range, support::unix_now()),
            range);
    }
    return values;
}

}  // namespace server_config_web

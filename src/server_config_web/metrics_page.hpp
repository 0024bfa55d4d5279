// GET /metrics: the node's figures in the Prometheus text exposition format (version 0.0.4),
// for a scraper on the same machine, served under the same access rules as the page (the
// request guard runs before every route); and the same text on the metrics listener
// (metrics_listener.hpp) for a scraper elsewhere.
//
// Families (all names start with quarvix_; label values are escaped):
//   quarvix_build_info{version}                      the running version (always 1)
//   quarvix_start_time_seconds                       when this run of the node began
//   quarvix_tasks_total{type,result}                 tasks by type and result ("succes", "echec")
//   quarvix_blob_stored_bytes_total                  bytes of blobs stored in the vault
//   quarvix_blob_returned_bytes_total                bytes of blobs sent back to the platform
//   quarvix_heartbeats_total{result}                 heartbeat exchanges by result
//   quarvix_heartbeat_consecutive_failures           failures since the last success
//   quarvix_platform_connected, quarvix_transport_connected
//   quarvix_vault_objects, quarvix_vault_bytes       object files blobs are made of, their bytes
//                                                    (the index's running totals)
//   quarvix_vault_measured_timestamp_seconds         when those were read
//   quarvix_vault_orphan_objects, quarvix_vault_orphan_bytes  object files no blob names
//                                                    (the audit's last complete census)
//   quarvix_audit_bytes_read_total, quarvix_audit_blobs_verified_total,
//   quarvix_audit_incidents_total                    the background audit's work since the start
//   quarvix_audit_pass_progress_ratio                its pass under way, 0 to 1
//   quarvix_audit_last_pass_end_timestamp_seconds    when its last complete pass ended
//   quarvix_disk_total_bytes, quarvix_disk_free_bytes    the storage root's file system
//   quarvix_storage_limit_bytes, quarvix_storage_free_bytes  the declared envelope, free part
//   quarvix_earnings_credited_centimes, quarvix_earnings_pending_centimes  credited, not yet
//   quarvix_health_score, quarvix_health_points{component},
//   quarvix_health_points_maximum{component}         the score and its explanation
//   quarvix_update_stage{stage}                      1 for the automatic update's stage, else 0
//   quarvix_update_available, quarvix_update_required
//   quarvix_platform_clock_skew_seconds              this clock minus the platform's
//   quarvix_alert_active{alert}, quarvix_alerts_active   the owner's alerts
//
// Counters live in memory and restart from 0 with the node (quarvix_start_time_seconds tells
// when); the vault's figures come from the agent's last pass and the audit's last census, so a
// scrape never walks the disk. A scrape costs one snapshot, like a page view.
//
// Thread-safety: runs on the server's request threads; reads shared state only through copying
// loads and whole-value reads.
#pragma once

#include <string>
#include <vector>

#include "agent/vault_audit.hpp"
#include "notifications/notification_dispatcher.hpp"
#include "owner_insight/activity_counters.hpp"
#include "owner_insight/owner_alerts.hpp"
#include "storage/vault_tally.hpp"
#include "support/json_values.hpp"

namespace tunnel_client {
class TunnelClient;
}

namespace server_config_web {

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// What one scrape shows.
struct MetricsValues {
    support::Json snapshot = support::Json::object();
    support::Json runtime_state = support::Json::object();
    tunnel_client::ActivityCounts activity;
    tunnel_client::VaultTally tally;
    tunnel_client::VaultAuditFigures audit;
    std::vector<tunnel_client::OwnerAlert> alerts;
    // The owner's notification channels; none when none is configured.
    std::vector<tunnel_client::ChannelStatus> notification_channels;
    std::string version;
    bool platform_connected = false;
    bool transport_connected = false;
};

// The exposition text for `values`.
std::string render_metrics(const MetricsValues& values);

// Gathers the values now (a snapshot that cannot be built leaves its figures out).
MetricsValues collect_metrics_values(tunnel_client::TunnelClient& agent);

}  // namespace server_config_web

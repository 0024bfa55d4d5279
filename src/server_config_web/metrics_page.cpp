/*
 * Builds the text answered to a metrics scrape, in two steps that share only a MetricsValues.
 * collect_metrics_values reads the node's snapshot, runtime state, counters, vault figures, alerts
 * and connection flags. render_metrics then passes those values through one function per subject,
 * each appending its families to a single Exposition whose text is moved out at the end. The
 * rendering functions read nothing but their arguments, so the same values give the same text. A
 * figure that is optional or unreadable mostly loses its whole family, whereas activity counts
 * fall back to 0.
 */
#include "server_config_web/metrics_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/agent.hpp"
#include "machine/health.hpp"
#include "machine/snapshot.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "notifications/node_notifications.hpp"
#include "support/clock.hpp"

namespace server_config_web {

namespace {

using support::Json;
using Labels = std::vector<std::pair<std::string_view, std::string>>;

// 2^30. The snapshot's "_go" sizes are binary gigabytes, so they are multiplied by this and not by
// 10^9.
constexpr double kBytesPerGib = 1073741824.0;

// The automatic update's stages, in their order; a stage outside the list gets its own series.
constexpr std::string_view kUpdateStages[] = {
    "idle", "installing_scheduled", "downloading", "downloaded", "applying", "error"};

// A label value or HELP text with the characters the format escapes.
std::string escaped(std::string_view text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once and the result goes to a separate string, so a
        // backslash added here is never escaped again.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            // Only label values stand between quotes; in HELP text a quote is an ordinary
            // character and stays as it is.
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number_text(double value) {
    // NaN and the infinities are spelled here because fmt would print "nan" and "inf", not the
    // format's own "NaN", "+Inf" and "-Inf".
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Whole numbers under 2^53 are printed as integers: 1073741824.0 gives "1073741824". The bound
    // also keeps the cast within long long, since converting an out-of-range double is undefined
    // behaviour.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        return fmt::format("{}", static_cast<long long>(value));
    }
    // Other values take fmt's shortest form that reads back as the same double, such as "0.25", or
    // "1e+16" for a large one.
    return fmt::format("{}", value);
}

// The exposition being written: each family's HELP and TYPE, then its samples.
class Exposition {
  public:
    // Call this once per family and before its samples: the format allows one HELP and one TYPE
    // line per name and wants a family's samples kept together. Nothing here checks that order, so
    // the callers must keep it.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ +=
            fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escaped(help, false), name, type);
    }

    // Writes one line, for instance name{type="a",result="succes"} 3, or name 3 when there are no
    // labels. Label values are escaped here, so callers pass them raw; metric and label names are
    // written as given and must already be valid.
    void sample(std::string_view name, const Labels& labels, double value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            bool first = true;
            for (const auto& [label, label_value] : labels) {
                text_ +=
                    fmt::format("{}{}=\"{}\"", first ? "" : ",", label, escaped(label_value, true));
                first = false;
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += number_text(value);
        text_ += '\n';
    }

    // A family of one sample without labels.
    void single(std::string_view name, std::string_view type, std::string_view help, double value) {
        family(name, type, help);
        sample(name, {}, value);
    }

    // The && lets this be called only on an expiring Exposition, hence the std::move in
    // render_metrics; the text is moved out, not copied.
    std::string take() && { return std::move(text_); }

  private:
    std::string text_;
};

// A missing key and a value of another type both give nullopt, so a number held as a JSON string
// counts as absent.
std::optional<double> number_at(const Json& record, std::string_view key) {
    const Json* value = support::member(record, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

// For figures that must always have a sample: an absent or non-numeric value becomes 0, and a
// negative one is raised to 0.
double count_at(const Json& record, std::string_view key) {
    return std::max(0.0, number_at(record, key).value_or(0.0));
}

void activity_families(Exposition& out, const MetricsValues& values) {
    out.family("quarvix_tasks_total", "counter",
               "Platform tasks performed since the node started, by type and result.");
    // Every type and result pair gets a sample, even at 0, so a series exists before its first
    // task and the step from 0 to 1 can be seen. In the counts, result index 0 is success and
    // index 1 failure.
    for (std::size_t type = 0; type < tunnel_client::COUNTED_TASK_TYPES.size(); ++type) {
        for (std::size_t result = 0; result < 2; ++result) {
            out.sample("quarvix_tasks_total",
                       {{"type", std::string(tunnel_client::COUNTED_TASK_TYPES[type])},
                        {"result", result == 0 ? "succes" : "echec"}},
                       static_cast<double>(values.activity.tasks[type][result]));
        }
    }
    out.single("quarvix_blob_stored_bytes_total", "counter",
               "Bytes of blobs stored in the vault since the node started.",
               static_cast<double>(values.activity.bytes_stored));
    out.single("quarvix_blob_returned_bytes_total", "counter",
               "Bytes of blobs sent back to the platform since the node started.",
               static_cast<double>(values.activity.bytes_returned));

    const Json& state = values.runtime_state;
    out.family("quarvix_heartbeats_total", "counter",
               "Heartbeat exchanges since the node started, by result.");
    out.sample("quarvix_heartbeats_total", {{"result", "succes"}},
               count_at(state, "heartbeat_success_total"));
    out.sample("quarvix_heartbeats_total", {{"result", "echec"}},
               count_at(state, "heartbeat_failure_total"));
    out.single("quarvix_heartbeat_consecutive_failures", "gauge",
               "Heartbeat failures since the last accepted heartbeat.",
               count_at(state, "consecutive_heartbeat_failures"));
    out.single("quarvix_platform_connected", "gauge",
               "1 when the last heartbeat was accepted, else 0.",
               values.platform_connected ? 1.0 : 0.0);
    out.single("quarvix_transport_connected", "gauge",
               "1 when the last task poll reached the platform, else 0.",
               values.transport_connected ? 1.0 : 0.0);
}

void audit_families(Exposition& out, const tunnel_client::VaultAuditFigures& audit) {
    // With the audit off, its families are absent. Zeros would read as an audit that runs and has
    // found no incident.
    if (!audit.enabled) {
        return;
    }
    out.single("quarvix_audit_bytes_read_total", "counter",
               "Bytes of the vault's objects the background audit read since the node started.",
               static_cast<double>(audit.bytes_read));
    out.single("quarvix_audit_blobs_verified_total", "counter",
               "Blobs the background audit found sound since the node started.",
               static_cast<double>(audit.blobs_verified));
    out.single("quarvix_audit_incidents_total", "counter",
               "Blobs the background audit found modified or missing since the node started.",
               static_cast<double>(audit.incidents));
    out.single("quarvix_audit_pass_progress_ratio", "gauge",
               "Share of the vault's blobs the audit's pass under way has read (0 to 1).",
               audit.pass_progress);
    // Left out until a pass has completed; a 0 here would be read as a date in 1970.
    if (audit.last_pass_ended_at) {
        out.single("quarvix_audit_last_pass_end_timestamp_seconds", "gauge",
                   "When the audit's last complete pass over the vault ended.",
                   *audit.last_pass_ended_at);
    }
}

void storage_families(Exposition& out, const MetricsValues& values) {
    // The held figures and the orphan figures below have separate flags, so either group can
    // appear without the other.
    if (values.tally.known) {
        out.single("quarvix_vault_objects", "gauge",
                   "Object files of the vault that blobs are made of (a large blob is cut into "
                   "several), as the index's records name them.",
                   static_cast<double>(values.tally.objects));
        out.single("quarvix_vault_bytes", "gauge",
                   "Bytes of the blobs the vault holds, as the index recorded them.",
                   static_cast<double>(values.tally.bytes));
        out.single("quarvix_vault_measured_timestamp_seconds", "gauge",
                   "When the vault's figures were last read from its index.",
                   values.tally.measured_at);
    }
    if (values.tally.orphans_known) {
        out.single("quarvix_vault_orphan_objects", "gauge",
                   "Object files of the vault that no blob names, at the audit's last complete "
                   "census (never removed by the node, not counted as held).",
                   static_cast<double>(values.tally.orphan_objects));
        out.single("quarvix_vault_orphan_bytes", "gauge",
                   "Bytes of the vault's object files that no blob names, at the same census.",
                   static_cast<double>(values.tally.orphan_bytes));
    }
    audit_families(out, values.audit);
    const Json& snapshot = values.snapshot;
    const auto gib = [&snapshot](std::string_view key) -> std::optional<double> {
        const auto value = number_at(snapshot, key);
        // Converts GiB to whole bytes: 465.76 gives 500105991946.24, written as 500105991946. The
        // rounding adds no precision: a source figure kept to the hundredth of a GiB still moves
        // in steps of about 10.7 million bytes.
        return value ? std::optional<double>(std::round(*value * kBytesPerGib)) : std::nullopt;
    };
    if (const auto total = gib("total_disk_go")) {
        out.single("quarvix_disk_total_bytes", "gauge",
                   "Size of the storage root's file system (to the hundredth of a GiB).", *total);
    }
    if (const auto free = gib("free_disk_go")) {
        out.single("quarvix_disk_free_bytes", "gauge",
                   "Free space of the storage root's file system available to the node (to the "
                   "hundredth of a GiB).",
                   *free);
    }
    if (const auto limit = gib("limite_stockage_go")) {
        out.single("quarvix_storage_limit_bytes", "gauge",
                   "The declared storage limit (the whole disk when none is declared).", *limit);
    }
    if (const auto free = gib("espace_libre_go")) {
        out.single("quarvix_storage_free_bytes", "gauge",
                   "Free space within the declared limit, in whole GiB.", *free);
    }
}

void earnings_families(Exposition& out, const MetricsValues& values) {
    const Json* earnings = support::member(values.snapshot, "gains");
    if (earnings == nullptr || !earnings->is_object()) {
        return;
    }
    // The two amounts are tested separately. One that is missing gives no series, since a 0 would
    // look like a real balance.
    if (const auto credited = number_at(*earnings, "total_centimes")) {
        out.single("quarvix_earnings_credited_centimes", "gauge",
                   "Earnings the platform has credited to the node, in centimes.", *credited);
    }
    if (const auto pending = number_at(*earnings, "accumulation_centimes")) {
        out.single("quarvix_earnings_pending_centimes", "gauge",
                   "Earnings estimated but not credited yet, in centimes.", *pending);
    }
}

void health_families(Exposition& out, const MetricsValues& values) {
    const Json& snapshot = values.snapshot;
    const auto score = number_at(snapshot, "score_sante");
    const Json* details = support::member(snapshot, "score_sante_details");
    // The score and its details are published together or not at all, so the points never appear
    // without the score they explain.
    if (!score || details == nullptr) {
        return;
    }
    out.single("quarvix_health_score", "gauge", "Health score from 0 to 100.", *score);
    // The breakdown takes a whole score, so the cast drops any fraction: 87.0 is passed as 87.
    const auto lines = tunnel_client::health_breakdown(*details, static_cast<long long>(*score));
    out.family("quarvix_health_points", "gauge",
               "Points of each part of the health score; they add up to the score.");
    for (const auto& line : lines) {
        out.sample("quarvix_health_points", {{"component", line.key}},
                   static_cast<double>(line.points));
    }
    // The same lines are walked a second time because the samples of a family must stay together;
    // a single loop would interleave the two families.
    out.family("quarvix_health_points_maximum", "gauge",
               "Most points each part of the health score can give.");
    for (const auto& line : lines) {
        out.sample("quarvix_health_points_maximum", {{"component", line.key}},
                   static_cast<double>(line.maximum));
    }
}

void update_families(Exposition& out, const MetricsValues& values) {
    const Json* update = support::member(values.snapshot, "mise_a_jour");
    if (update == nullptr || !update->is_object()) {
        return;
    }
    const std::string stage = support::as_text(support::member(*update, "etat_auto"));
    out.family("quarvix_update_stage", "gauge",
               "1 for the automatic update's current stage, 0 for the others.");
    bool listed = false;
    for (std::string_view known : kUpdateStages) {
        listed = listed || known == stage;
        // All the known stages are written at each scrape, with 1 on at most one of them. When the
        // stage changes, the old series drops to 0 instead of keeping its last value until it goes
        // stale.
        out.sample("quarvix_update_stage", {{"stage", std::string(known)}},
                   known == stage ? 1.0 : 0.0);
    }
    // A stage named "paused", for instance, leaves the known ones at 0 and adds stage="paused" at
    // 1. The listed test prevents a second sample with the same labels, and an empty stage adds
    // nothing.
    if (!listed && !stage.empty()) {
        out.sample("quarvix_update_stage", {{"stage", stage}}, 1.0);
    }
    out.single("quarvix_update_available", "gauge", "1 when a newer version is announced.",
               support::truth_of(support::member(*update, "disponible")) ? 1.0 : 0.0);
    out.single("quarvix_update_required", "gauge",
               "1 when the running version is below the platform's minimum.",
               support::truth_of(support::member(*update, "requise")) ? 1.0 : 0.0);
}

void alert_families(Exposition& out, const MetricsValues& values) {
    // Positive when this machine's clock is ahead of the platform's. Without a measured number the
    // family is left out, because 0 would claim that the clocks agree.
    if (const auto skew = number_at(values.runtime_state, "platform_clock_skew_seconds")) {
        out.single("quarvix_platform_clock_skew_seconds", "gauge",
                   "This machine's clock minus the platform's, from its answers' Date header.",
                   *skew);
    }
    out.family("quarvix_alert_active", "gauge",
               "1 while the owner's alert of that name is raised, else 0.");
    // Goes through the fixed list of ids rather than the raised alerts, so an alert that ends is
    // seen going back to 0 instead of its series vanishing.
    for (std::string_view id : tunnel_client::OWNER_ALERT_IDS) {
        bool active = false;
        for (const auto& alert : values.alerts) {
            active = active || alert.id == id;
        }
        out.sample("quarvix_alert_active", {{"alert", std::string(id)}}, active ? 1.0 : 0.0);
    }
    // Counts the entries of the list itself, so an alert whose id is not in OWNER_ALERT_IDS is
    // counted here although it has no series above.
    out.single("quarvix_alerts_active", "gauge", "Number of the owner's alerts raised now.",
               static_cast<double>(values.alerts.size()));
    if (!values.notification_channels.empty()) {
        out.family("quarvix_notification_channel_failing", "gauge",
                   "1 while the last sending through that notification channel failed, else 0.");
        for (const auto& channel : values.notification_channels) {
            out.sample("quarvix_notification_channel_failing", {{"channel", channel.key}},
                       channel.failing ? 1.0 : 0.0);
        }
    }
}

}  // namespace

std::string render_metrics(const MetricsValues& values) {
    Exposition out;
    out.family("quarvix_build_info", "gauge", "The running version of the node.");
    // The value is a constant 1; the information is in the version label.
    out.sample("quarvix_build_info", {{"version", values.version}}, 1.0);
    // A runtime state without a numeric boot time gives no family, rather than a start in 1970.
    if (const auto boot = number_at(values.runtime_state, "last_boot_at")) {
        out.single("quarvix_start_time_seconds", "gauge",
                   "When this run of the node started, in seconds since the epoch.", *boot);
    }
    activity_families(out, values);
    storage_families(out, values);
    earnings_families(out, values);
    health_families(out, values);
    update_families(out, values);
    alert_families(out, values);
    return std::move(out).take();
}

MetricsValues collect_metrics_values(tunnel_client::TunnelClient& agent) {
    MetricsValues values;
    values.version = tunnel_client::settings().SOFTWARE_VERSION;
    // Covers the loading of the configuration as well as the snapshot. The reads after it are
    // outside the try, so an exception from one of them reaches the caller.
    try {
        values.snapshot = tunnel_client::get_server_snapshot(tunnel_client::load_node_config());
    } catch (const std::exception&) {
        // The figures of the machine are left out; the counters still answer.
        values.snapshot = Json::object();
    }
    // The sources are read one after another, with no lock taken here around the group, so figures
    // of one scrape may differ by a moment.
    values.runtime_state = tunnel_client::load_runtime_state();
    values.activity = tunnel_client::activity_counts();
    values.tally = tunnel_client::vault_tally();
    values.audit = tunnel_client::vault_audit_figures();
    // Must follow the three reads it uses: the alerts are then judged on the very snapshot, state
    // and tally this scrape shows. After a failed snapshot it receives the empty object.
    values.alerts = tunnel_client::observe_owner_alerts(values.snapshot, values.runtime_state,
                                                        values.tally, support::unix_now());
    // When there is no notifications object, the channel list stays empty and alert_families skips
    // that family.
    if (const auto notifications = tunnel_client::node_notifications()) {
        values.notification_channels = notifications->status();
    }
    values.platform_connected = agent.api_connected.load();
    values.transport_connected = agent.connected.load();
    return values;
}

}  // namespace server_config_web

/*
 * Builds one history sample from the pass's snapshot, the runtime counters and the vault totals.
 * The caller asks due first and then calls take, which records the slot and the counters that the
 * next due and take compare against. A number that is missing or of another type becomes NaN
 * instead of failing the sample.
 */
#include "owner_insight/history_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tunnel_client {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBytesPerGiB = 1073741824.0;

double number_at(const support::Json& record, std::string_view key) {
    const support::Json* value = support::member(record, key);
    return value != nullptr && value->is_number() ? value->get<double>() : kNaN;
}

double nested_number(const support::Json& record, std::string_view section, std::string_view key) {
    const support::Json* inner = support::member(record, section);
    return inner != nullptr ? number_at(*inner, key) : kNaN;
}

// Counters that count from the node's start; a counter found lower than last time (the runtime
// state was reset) counts from zero again.
double since(double current, double before) {
    if (std::isnan(current)) {
        return kNaN;
    }
    // Going from 40 to 43 gives 3; going from 40 to 2 means a restart of the counter and gives 2.
    return current >= before ? current - before : current;
}

double slot_of(double now) {
    // Slots are aligned to the clock, not to the last sample: 899 falls in slot 2 and 900 in slot
    // 3.
    return std::floor(now / FINE_INTERVAL_SECONDS);
}

}  // namespace

bool HistorySampler::due(double now) const {
    // If the clock is set back, nothing is due until it passes the last sampled slot again.
    return !last_slot_ || slot_of(now) > *last_slot_;
}

HistorySample HistorySampler::take(double now, const support::Json& snapshot,
                                   const support::Json& runtime_state,
                                   const std::optional<vault::BlobTotals>& vault) {
    HistorySample sample;
    sample.at = std::floor(now);  // whole seconds, as the CSV shows them
    sample.used_gb = vault ? static_cast<double>(vault->bytes) / kBytesPerGiB : kNaN;
    sample.blobs = vault ? static_cast<double>(vault->blobs) : kNaN;
    const double free_disk = number_at(snapshot, "free_disk_go");
    const double limit = number_at(snapshot, "limite_stockage_go");
    // The NaN test comes first because std::min would return the disk figure when just the limit
    // is NaN.
    sample.free_gb = std::isnan(free_disk) || std::isnan(limit) ? kNaN : std::min(free_disk, limit);
    sample.health_score = number_at(snapshot, "score_sante");
    sample.earnings_centimes = nested_number(snapshot, "gains", "total_centimes");

    const Counters current{number_at(runtime_state, "task_success_total"),
                           number_at(runtime_state, "task_failure_total"),
                           number_at(runtime_state, "heartbeat_success_total"),
                           number_at(runtime_state, "heartbeat_failure_total")};
    sample.tasks_done = since(current.tasks_done, counted_.tasks_done);
    sample.tasks_failed = since(current.tasks_failed, counted_.tasks_failed);
    sample.heartbeats_ok = since(current.heartbeats_ok, counted_.heartbeats_ok);
    sample.heartbeats_failed = since(current.heartbeats_failed, counted_.heartbeats_failed);
    // An unreadable counter keeps its last known value, so readings of 40, NaN and 45 yield NaN
    // and then 5, losing no events. The differences above must be taken before counted_ is
    // replaced.
    const auto keep = [](double value, double before) {
        return std::isnan(value) ? before : value;
    };
    counted_ = {keep(current.tasks_done, counted_.tasks_done),
                keep(current.tasks_failed, counted_.tasks_failed),
                keep(current.heartbeats_ok, counted_.heartbeats_ok),
                keep(current.heartbeats_failed, counted_.heartbeats_failed)};
    last_slot_ = slot_of(now);
    return sample;
}

}  // namespace tunnel_client

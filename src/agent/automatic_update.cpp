// The agent's side of the automatic update: when the platform announces a newer version, hand
// it to the update scheduler, show its progress on the dashboard, and end the node once the
// update helper has been started (the helper installs the package and starts the node again).
//
// The scheduler keeps its stages in its own update state map; the ones the owner needs to see
// (stage, message, error, pending and downloaded versions, package, manifest) are also copied
// into the node runtime state, where the dashboard's update card reads them. A failure shows
// there as the stage "error" with its text, while the scheduler's own map keeps the stage that
// stops the same version from being tried again.
//
// Runs on the agent thread, after a pass in which no task was performed; the process ends
// from here, so no platform task is ever cut off.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"
#include "updater/process.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_state.hpp"

namespace tunnel_client {

namespace {

// The update state map's keys that the runtime state holds under the same names for the
// dashboard. `release_notes` is left out: in the runtime state it is the platform's.
constexpr std::array<std::string_view, 10> kMirroredKeys = {
    "auto_update_stage",        "auto_update_message",     "last_update_error",
    "pending_update_version",   "last_downloaded_version", "update_downloaded_package",
    "last_update_manifest_url", "blocked_update_version",  "blocked_update_reason",
    "blocked_update_until"};

constexpr std::string_view kFailureMessage = "Échec de la mise à jour automatique.";

void mirror_into_runtime_state(const Json& changes) {
    std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
    Json state = load_runtime_state();
    bool changed = false;
    for (std::string_view key : kMirroredKeys) {
        if (const Json* value = support::member(changes, key)) {
            state[std::string(key)] = *value;
            changed = true;
        }
    }
    if (changed) {
        save_runtime_state(state);
    }
}

void show_failure(const std::string& error) {
    mirror_into_runtime_state(Json{{"auto_update_stage", "error"},
                                   {"auto_update_message", kFailureMessage},
                                   {"last_update_error", error}});
}

// A version whose apply failed before this start: shown as that failure, with the version,
// why it is blocked and until when.
void show_blocked_version() {
    const Json map = updater::_load_runtime_state();
    const std::string version = support::as_text(support::member(map, "blocked_update_version"));
    std::string reason = support::as_text(support::member(map, "blocked_update_reason"));
    if (reason.empty()) {
        reason = support::as_text(support::member(map, "last_update_error"));
    }
    if (reason.empty()) {
        reason = fmt::format("La version {} est bloquée pour l'installation automatique.", version);
    }
    const Json* until = support::member(map, "blocked_update_until");
    mirror_into_runtime_state(Json{{"auto_update_stage", "error"},
                                   {"auto_update_message", kFailureMessage},
                                   {"last_update_error", reason},
                                   {"blocked_update_version", version},
                                   {"blocked_update_reason", reason},
                                   {"blocked_update_until", until ? *until : Json()}});
}

}  // namespace

bool TunnelClient::_maybe_apply_automatic_update(const Json&, const Json&) {
    const Json state = load_runtime_state();
    if (!support::truth_of(support::member(state, "update_required")) &&
        !support::truth_of(support::member(state, "update_available"))) {
        return false;
    }
    const std::string update_url =
        support::trim(support::as_text(support::member(state, "update_url")));
    std::optional<std::string> target_version =
        support::trim(support::as_text(support::member(state, "latest_version")));
    if (target_version->empty()) {
        target_version.reset();
    }
    const std::string release_notes =
        support::trim(support::as_text(support::member(state, "release_notes")));
    if (update_url.empty() || !target_version) {
        return false;
    }
    // Held back while the node is young under a service manager (ServiceManagerHooks). A clock
    // set back since the start ends the wait rather than stretching it.
    const double since_start = now_() - started_at_;
    if (since_start >= 0.0 &&
        since_start < static_cast<double>(service_.hold_updates_after_start.count())) {
        return false;
    }

    updater::SchedulingResult result;
    try {
        result = updater::schedule_automatic_update(update_url, settings().SOFTWARE_VERSION,
                                                    target_version, release_notes,
                                                    mirror_into_runtime_state);
    } catch (const std::exception& failure) {
        append_log(
            fmt::format("Impossible de planifier la mise à jour automatique: {}", failure.what()),
            "ERROR", "UPDATE");
        show_failure(failure.what());
        return false;
    }

    if (result.status == "blocked") {
        show_blocked_version();
        return false;
    }
    if (result.status != "scheduled") {
        return false;
    }
    append_log(fmt::format("Redémarrage automatique du logiciel pour appliquer la version {}.",
                           result.target_version.value_or("")),
               "WARNING", "UPDATE");
    // Under a service manager the helper becomes the service's main process before this one
    // ends, so the service stays supervised (and stoppable) through the update.
    if (service_.handing_over && result.helper_pid > 0) {
        service_.handing_over(result.helper_pid);
    }
    // The helper is already waiting for this process to disappear; the node leaves it one
    // second, then ends at once, dashboard requests included.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    updater::end_process_now(0);
    return false;
}

}  // namespace tunnel_client

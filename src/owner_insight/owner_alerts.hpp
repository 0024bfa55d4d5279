// The owner's alerts: what is wrong with the node now, in French, each with what happened,
// since when and what the owner can do. Shown as a card at the top of the dashboard's overview
// and counted by /metrics.
//
// Every alert is computed from state the node already keeps (the server snapshot, the runtime
// state, the vault tally), so it clears by itself as soon as its cause does:
//
//   stockage_refuse       a storage directory the root rule refused (storage_directory_refusal)
//   stockage_indisponible the root in force cannot be used (the snapshot's alertes_stockage)
//   index_coffre          the vault fell back to the previous generation of its index (until
//                         the node restarts, as the page's alert always did)
//   cle_coffre            the vault's index does not open under the current key, until a task
//                         succeeds (vault_key_refused_at)
//   incidents_integrite   integrity incidents in the last 24 hours
//   heartbeat_en_echec    heartbeats failing for HEARTBEAT_ALERT_SECONDS or more
//   jeton_refuse          the platform refuses every token the node presents
//   espace_libre          the storage disk is NEARLY_FULL_RATIO used, or its free space no longer
//                         covers a tenth of the declared limit
//   limite_stockage       the vault's objects fill NEARLY_FULL_RATIO of the declared limit
//   mise_a_jour_bloquee   a version blocked after a failed install
//   mise_a_jour_echec     the automatic update's stage is "error" (no version blocked)
//   horloge_decalee       this machine's clock is more than CLOCK_SKEW_ALERT_SECONDS away from
//                         the platform's (from the `Date` header of its answers)
//
// `since` is the time the cause itself records when it has one; for the others it is the first
// time the node saw the alert in this run (the agent looks at every pass, so that is within a
// pass of its start), kept by observe_owner_alerts until the alert clears.
//
// Thread-safety: evaluate_owner_alerts is pure; observe_owner_alerts may be called from any
// thread (its memory of first sightings has a lock of its own).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/vault_tally.hpp"
#include "support/json_values.hpp"

namespace tunnel_client {

inline constexpr double HEARTBEAT_ALERT_SECONDS = 600.0;
inline constexpr double CLOCK_SKEW_ALERT_SECONDS = 120.0;
inline constexpr double NEARLY_FULL_RATIO = 0.9;

// Every alert's name, in the order the card lists them (dangers first).
inline constexpr std::array<std::string_view, 12> OWNER_ALERT_IDS = {
    "stockage_refuse",     "stockage_indisponible", "index_coffre",      "cle_coffre",
    "incidents_integrite", "heartbeat_en_echec",    "jeton_refuse",      "espace_libre",
    "limite_stockage",     "mise_a_jour_bloquee",   "mise_a_jour_echec", "horloge_decalee"};

struct OwnerAlert {
    std::string id;     // one of OWNER_ALERT_IDS
    std::string level;  // "danger" or "warning"
    std::string title;  // what happened, one short sentence
    std::string detail;
    std::optional<double> since;  // seconds since the epoch, when known
    std::string action;           // what the owner can do

    bool operator==(const OwnerAlert&) const = default;
};

// The alerts for the given state at `now`, in the order of OWNER_ALERT_IDS.
std::vector<OwnerAlert> evaluate_owner_alerts(const support::Json& snapshot,
                                              const support::Json& runtime_state,
                                              const VaultTally& tally, double now);

// The same, with `since` filled from the first sighting where the cause has no time of its own;
// forgets the sightings of alerts that are gone.
std::vector<OwnerAlert> observe_owner_alerts(const support::Json& snapshot,
                                             const support::Json& runtime_state,
                                             const VaultTally& tally, double now);

// What the agent does at each pass, so that the alerts follow the node between page views:
// takes the vault's figures for the snapshot's storage root (through `read_figures`: one row of
// the index), and notes the alerts' sightings. Returns the alerts raised now, nullopt when they
// could not be computed (so that a failed look is never taken for alerts gone). Never throws.
std::optional<std::vector<OwnerAlert>> observe_node_pass(
    const support::Json& snapshot, double now, const VaultFiguresReader& read_figures = {});

// Forgets every sighting (tests).
void forget_owner_alert_sightings();

}  // namespace tunnel_client

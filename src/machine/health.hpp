// Health score (0 to 100, with its label and point details) and hourly gain estimate: two
// pure computations that feed the server snapshot. Thread-safe: they read only their
// arguments.
#pragma once

#include <string>
#include <vector>

#include "support/json_values.hpp"

namespace tunnel_client {

using support::Json;

// Nearest integer, an exact half going to the even neighbour (2.5 -> 2, 3.5 -> 4). Values
// beyond the range of long long saturate; NaN gives 0.
long long round_half_even(double value);

// {"score", "label", "details"}; `now` is the current time in seconds since the epoch. Counters
// of the runtime state that are empty, unreadable or negative count as 0; an empty or unreadable
// last_boot_at counts as `now`.
Json _compute_health_metrics(double free_allowed_gb, double storage_limit_gb,
                             double available_ram_gb, double total_ram_gb,
                             const Json& runtime_state, double now);

std::string _health_label(long long score);

// One line of the score's explanation: a contribution, its points now, the most it can give
// (0 for the penalty, whose best is none), and what would raise it, in French.
struct HealthComponent {
    std::string key;  // the details key it comes from ("plancher" for the floor line)
    std::string label;
    long long points = 0;  // negative for the penalty
    long long maximum = 0;
    std::string hint;
};

// The score explained from the details record and the score of one health result: the five
// contributions, the penalty as a negative number, and, only when the points less the penalty
// fall outside 0..100, a floor (or ceiling) line that brings the total to the clamped score.
// The points of the lines always add up to `score`.
std::vector<HealthComponent> health_breakdown(const Json& details, long long score);

// Expected income in centimes per hour, not rounded.
double _estimate_hourly_gain_centimes(double storage_limit_gb, double free_allowed_gb,
                                      double total_ram_gb, long long cpu_threads,
                                      long long score_sante);

}  // namespace tunnel_client

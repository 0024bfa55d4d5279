/*
 * Turns free storage, free memory and runtime counters into a health score from 0 to 100, names
 * that score, explains it line by line and derives an hourly income estimate from it.
 * _compute_health_metrics weighs the ratios, rounds each contribution to whole points, subtracts
 * an incident penalty and stores the parts under French keys. health_breakdown later reads those
 * same keys, so a key renamed on one side reads as 0 on the other. The maxima 35, 15, 20, 15 and
 * 10 appear in both functions and must change together. No state is kept between calls.
 */
#include "machine/health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace tunnel_client {

namespace {

// A whole double as a long long, saturating at the type's limits (a clock set decades back,
// a counter beyond any real figure) instead of overflowing.
long long saturated_integer(double whole) {
    // Converting NaN to an integer is undefined behaviour, so it is caught before the cast.
    if (std::isnan(whole)) {
        return 0;
    }
    // The bound is 2^63, one above the largest long long, which a double cannot hold exactly;
    // hence >= here. The lower bound, -2^63, is exact and can be cast, so its test is a strict <.
    if (whole >= 9223372036854775808.0) {
        return std::numeric_limits<long long>::max();
    }
    if (whole < -9223372036854775808.0) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(whole);
}

// A counter of the runtime state: empty counts as 0, and so does a value that is no number
// (the stores hold what callers gave them) or a negative one.
double counter_of(const Json& runtime_state, std::string_view key) {
    const Json* value = support::member(runtime_state, key);
    if (support::is_empty(value)) {
        return 0.0;
    }
    try {
        // With 0.0 as the first argument a NaN also gives 0, because std::max returns its first
        // argument when the comparison is false.
        return std::max(0.0, support::number_of(*value));
    } catch (const std::invalid_argument&) {
        return 0.0;
    }
}

// The start time of this run; empty or unreadable counts as `now`.
double boot_time_of(const Json& runtime_state, double now) {
    const Json* value = support::member(runtime_state, "last_boot_at");
    if (support::is_empty(value)) {
        // An unknown start makes the uptime 0, so no stability bonus is granted.
        return now;
    }
    try {
        return support::number_of(*value);
    } catch (const std::invalid_argument&) {
        return now;
    }
}

// True only for the exact, case-sensitive text "error". The null and type tests must come first,
// since the text is then read by reference and needs a string to refer to.
bool is_error_status(const Json& runtime_state, std::string_view key) {
    const Json* value = support::member(runtime_state, key);
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == "error";
}

// `part` ÷ `whole` clamped to 0..1; 0 when the whole is not positive.
double clamped_ratio(double part, double whole) {
    // The negated form also catches a NaN whole, not just zero and negatives.
    if (!(whole > 0.0)) {
        return 0.0;
    }
    return std::clamp(part / whole, 0.0, 1.0);
}

// Successes over attempts; 0.9 before any attempt, so a fresh node is not rated as failing.
double success_rate(double successes, double failures) {
    // 9 successes and 3 failures give 0.75.
    const double attempts = successes + failures;
    return attempts > 0.0 ? successes / attempts : 0.9;
}

// `value` clamped to 0..`ceiling` and divided by it; 0 when not positive.
double share_of_ceiling(double value, double ceiling) {
    if (!(value > 0.0)) {
        return 0.0;
    }
    // With a ceiling of 128, a value of 32 gives 0.25 and 512 gives 1.
    return std::min(value, ceiling) / ceiling;
}

}  // namespace

long long round_half_even(double value) {
    // Infinities must leave here, because subtracting an infinite floor from itself would make the
    // fraction NaN.
    if (!std::isfinite(value)) {
        return std::isnan(value) ? 0 : saturated_integer(value);
    }
    const double lower = std::floor(value);
    const double fraction = value - lower;  // exact for every finite double
    double nearest = lower;
    if (fraction > 0.5) {
        nearest = lower + 1.0;
    } else if (fraction == 0.5) {
        nearest = std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
    }
    return saturated_integer(nearest);
}

// The five contributions can reach 95 points together, before the penalty. A node with no attempts
// yet has both rates at 0.9, hence 18 heartbeat points and 14 task points (13.5 rounded to the
// even neighbour).
Json _compute_health_metrics(double free_allowed_gb, double storage_limit_gb,
                             double available_ram_gb, double total_ram_gb,
                             const Json& runtime_state, double now) {
    const double storage_ratio = clamped_ratio(free_allowed_gb, storage_limit_gb);
    const double memory_ratio = clamped_ratio(available_ram_gb, total_ram_gb);
    const double heartbeat_rate =
        success_rate(counter_of(runtime_state, "heartbeat_success_total"),
                     counter_of(runtime_state, "heartbeat_failure_total"));
    const double task_rate = success_rate(counter_of(runtime_state, "task_success_total"),
                                          counter_of(runtime_state, "task_failure_total"));

    // Each contribution is rounded before the sum, so the whole points in the details add up
    // exactly, clamping aside. A storage ratio of 0.75 gives 26.25, hence 26 points.
    const long long storage_points = round_half_even(storage_ratio * 35.0);
    const long long memory_points = round_half_even(memory_ratio * 15.0);
    const long long heartbeat_points = round_half_even(heartbeat_rate * 20.0);
    const long long task_points = round_half_even(task_rate * 15.0);

    // A start time later than `now` gives a negative uptime, which the max below turns into 0.
    const double uptime_seconds = now - boot_time_of(runtime_state, now);
    const long long uptime_minutes =
        std::max(0LL, saturated_integer(std::trunc(uptime_seconds / 60.0)));
    // Integer division drops the unfinished quarter of an hour: 125 minutes give 8 points, 150 or
    // more give 10.
    const long long uptime_bonus = std::min(10LL, uptime_minutes / 15);

    // Consecutive failures are whole counts; each step of the penalty has its own ceiling.
    const double heartbeat_streak =
        std::floor(counter_of(runtime_state, "consecutive_heartbeat_failures"));
    const double task_streak = std::floor(counter_of(runtime_state, "consecutive_task_failures"));
    // Two failed heartbeats and one failed task in a row cost 16 + 5 = 21; the two error statuses
    // raise that to 27, then 31. From the ceiling of 25 the same steps give 30, then 34. Their
    // order matters, because each ceiling applies to the amount accumulated so far.
    double penalty = std::min(25.0, 8.0 * heartbeat_streak + 5.0 * task_streak);
    if (is_error_status(runtime_state, "last_heartbeat_status")) {
        penalty = std::min(30.0, penalty + 6.0);
    }
    if (is_error_status(runtime_state, "last_transport_status")) {
        penalty = std::min(35.0, penalty + 4.0);
    }
    // The streaks are floored and the ceilings are whole, so the cast drops no fraction.
    const long long penalty_points = static_cast<long long>(penalty);

    // The penalty can exceed the points gained. Only the score is clamped, not the parts stored
    // below, which is why health_breakdown may need a balancing line.
    const long long score = std::clamp(storage_points + memory_points + heartbeat_points +
                                           task_points + uptime_bonus - penalty_points,
                                       0LL, 100LL);

    Json details = Json::object();
    details["stockage_points"] = storage_points;
    details["memoire_points"] = memory_points;
    details["heartbeat_points"] = heartbeat_points;
    details["taches_points"] = task_points;
    details["bonus_stabilite"] = uptime_bonus;
    details["penalite_incidents"] = penalty_points;
    details["heartbeat_success_rate"] = round_half_even(heartbeat_rate * 100.0);
    details["task_success_rate"] = round_half_even(task_rate * 100.0);
    details["uptime_minutes"] = uptime_minutes;

    Json result = Json::object();
    result["score"] = score;
    result["label"] = _health_label(score);
    result["details"] = std::move(details);
    return result;
}

// The thresholds must be tested from the highest down: 84 is Stable, 49 is Critique.
std::string _health_label(long long score) {
    if (score >= 85) {
        return "Excellent";
    }
    if (score >= 70) {
        return "Stable";
    }
    if (score >= 50) {
        return "Fragile";
    }
    return "Critique";
}

double _estimate_hourly_gain_centimes(double storage_limit_gb, double free_allowed_gb,
                                      double total_ram_gb, long long cpu_threads,
                                      long long score_sante) {
    const double storage_score = share_of_ceiling(storage_limit_gb, 4000.0);
    const double memory_score = share_of_ceiling(total_ram_gb, 128.0);
    const double processor_score = share_of_ceiling(static_cast<double>(cpu_threads), 32.0);

    // Without a declared envelope the whole of the free space counts.
    const double free_ratio = storage_limit_gb > 0.0
                                  ? std::min(1.0, free_allowed_gb / std::max(storage_limit_gb, 1.0))
                                  : 1.0;

    // Any positive score weighs at least like 25; a score of 0 is weighed like 40.
    const double health_factor =
        score_sante > 0 ? std::max(0.25, static_cast<double>(score_sante) / 100.0) : 0.4;
    const double network_factor = 0.55 + 0.45 * health_factor;

    const double base_rate =
        8.0 + 12.0 * storage_score + 6.0 * memory_score + 4.0 * processor_score;
    // The floor of 0.2 keeps a full disk from bringing the estimate to zero.
    const double estimate = base_rate * std::max(0.2, free_ratio) * network_factor;
    return std::max(0.0, estimate);
}

}  // namespace tunnel_client

namespace tunnel_client {

namespace {

// A key that is absent or holds no number gives 0, so an incomplete record yields lines of 0
// points.
long long detail_of(const Json& details, std::string_view key) {
    const Json* value = support::member(details, key);
    return value != nullptr && value->is_number() ? value->get<long long>() : 0;
}

}  // namespace

// Both arguments must come from the same result, otherwise the balancing line at the end absorbs
// the mismatch.
std::vector<HealthComponent> health_breakdown(const Json& details, long long score) {
    const long long storage = detail_of(details, "stockage_points");
    const long long memory = detail_of(details, "memoire_points");
    const long long heartbeat = detail_of(details, "heartbeat_points");
    const long long tasks = detail_of(details, "taches_points");
    const long long bonus = detail_of(details, "bonus_stabilite");
    const long long penalty = detail_of(details, "penalite_incidents");
    const long long heartbeat_rate = detail_of(details, "heartbeat_success_rate");
    const long long task_rate = detail_of(details, "task_success_rate");

    const auto hint = [](long long points, long long maximum, std::string how) {
        return points >= maximum ? std::string("Au maximum.") : how;
    };
    std::vector<HealthComponent> lines;
    lines.push_back({"stockage_points", "Ressources stockage", storage, 35,
                     hint(storage, 35,
                          "Libérez de la place sur le disque de stockage : les points suivent la "
                          "part encore libre de la limite déclarée.")});
    lines.push_back({"memoire_points", "Ressources mémoire", memory, 15,
                     hint(memory, 15,
                          "Fermez des programmes gourmands en mémoire : les points suivent la part "
                          "de RAM disponible.")});
    lines.push_back(
        {"heartbeat_points", "Fiabilité heartbeat", heartbeat, 20,
         hint(heartbeat, 20,
              "Gardez la machine allumée et connectée : chaque heartbeat accepté relève le taux "
              "de réussite (" +
                  std::to_string(heartbeat_rate) + " % depuis le démarrage).")});
    lines.push_back(
        {"taches_points", "Fiabilité tâches", tasks, 15,
         hint(tasks, 15,
              "Des tâches réussies relèvent le taux de réussite (" + std::to_string(task_rate) +
                  " % depuis le démarrage) ; si des tâches échouent, voyez les logs et le "
                  "disque.")});
    lines.push_back({"bonus_stabilite", "Bonus stabilité", bonus, 10,
                     hint(bonus, 10,
                          "Laissez le serveur tourner sans redémarrer : 1 point par quart d'heure "
                          "de fonctionnement, jusqu'à 10 après 2 h 30.")});
    // The details hold the penalty as a positive amount; it is negated here so that the lines can
    // simply be summed.
    lines.push_back({"penalite_incidents", "Pénalité incidents", -penalty, 0,
                     penalty == 0 ? std::string("Aucune pénalité en cours.")
                                  : std::string("Elle disparaît dès que les heartbeats et le "
                                                "canal de transport réussissent de nouveau.")});
    long long total = 0;
    for (const HealthComponent& line : lines) {
        total += line.points;
    }
    // The score is clamped to 0..100: the line that says so keeps the sum exact.
    if (total < score) {
        // With 20 points gained and a penalty of 34 the total is -14 and the score 0, so this line
        // carries +14.
        lines.push_back({"plancher", "Plancher du score", score - total, 0,
                         "Le score ne descend pas sous 0 : la pénalité dépasse les points "
                         "acquis."});
    } else if (total > score) {
        lines.push_back(
            {"plafond", "Plafond du score", score - total, 0, "Le score ne dépasse pas 100."});
    }
    return lines;
}

}  // namespace tunnel_client

/*
 * Checks the health score, its label, its rounding rule and the hourly gain estimate against
 * tables of worked numbers. The health tests share a runtime state with zero counters and a chosen
 * uptime, change the fields under test, then read the points back from the details record. The
 * clock is passed as an argument, so uptimes do not depend on when the tests run. Expected totals
 * are built from parts worth at most 35, 15, 20, 15 and 10 points, less a capped penalty that
 * cannot take the score below 0.
 */
#include "machine/health.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tunnel_client {
namespace {

// Seconds, with a fraction on purpose-sized scale: boot times are subtracted from it as doubles,
// so uptimes such as 14 min 59.9 s can be expressed.
constexpr double NOW = 1700000000.5;

// Returns the keys in the order the record iterates over them, so comparing with a literal list
// checks the order as well as the set of keys.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
        keys.push_back(key);
    }
    return keys;
}

// A runtime state as the node holds it after `minutes` of running without any exchange.
Json runtime_state_up_for(double minutes) {
    // Boot time is in seconds, hence the factor 60. With 0 minutes the uptime bonus is 0, which
    // keeps it out of the totals in tests about other parts.
    return Json{{"last_boot_at", NOW - minutes * 60.0},
                {"heartbeat_success_total", 0},
                {"heartbeat_failure_total", 0},
                {"task_success_total", 0},
                {"task_failure_total", 0},
                {"consecutive_heartbeat_failures", 0},
                {"consecutive_task_failures", 0},
                {"last_heartbeat_status", "never"},
                {"last_transport_status", "never"}};
}

// Health of a node with the worked example's resources (18 + 4 points) and the given state.
Json health_with(const Json& state) {
    // Storage gives 50 / 100 x 35 = 17.5 and memory 3 / 10 x 15 = 4.5. Both fall on a half, so
    // rounding halves up would turn the 4 into 5, and rounding them down would turn the 18 into
    // 17.
    return _compute_health_metrics(50.0, 100.0, 3.0, 10.0, state, NOW);
}

// Ties go to the even integer, other values to the nearest one. The table also holds the largest
// double below 0.5, which must give 0 although adding 0.5 and taking the floor would give 1.
// Values outside the range of long long, such as 1e30, are pinned to its limits instead of being
// converted, which C++ leaves undefined.
TEST(RoundHalfEven, ExactHalvesGoToTheEvenNeighbour) {
    struct Case {
        double value;
        long long expected;
    };
    const std::vector<Case> cases = {
        {2.5, 2},
        {3.5, 4},
        {4.5, 4},
        {13.5, 14},
        {17.5, 18},
        {0.5, 0},
        {-0.5, 0},
        {-1.5, -2},
        {-2.5, -2},
        {2.4, 2},
        {2.6, 3},
        {-2.6, -3},
        {0.0, 0},
        {7.0, 7},
        {0.3 * 15.0, 4},
        {0.49999999999999994, 0},
        {1e30, std::numeric_limits<long long>::max()},
        {-1e30, std::numeric_limits<long long>::min()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_half_even(c.value), c.expected) << c.value;
    }
}

// With no exchange yet both success rates are taken as 0.9: heartbeats give 0.9 x 20 = 18 and
// tasks 0.9 x 15 = 13.5, rounded to 14. Sixty minutes hold four quarter hours, so the total is 18
// + 4 + 18 + 14 + 4 = 58, between the borders 50 and 70 of "Fragile".
TEST(HealthMetrics, WorkedExampleWithKeysInOrder) {
    const Json result = health_with(runtime_state_up_for(60));
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"score", "label", "details"}));
    const Json expected_details = {
        {"stockage_points", 18},        {"memoire_points", 4},     {"heartbeat_points", 18},
        {"taches_points", 14},          {"bonus_stabilite", 4},    {"penalite_incidents", 0},
        {"heartbeat_success_rate", 90}, {"task_success_rate", 90}, {"uptime_minutes", 60}};
    EXPECT_EQ(result["details"], expected_details);
    // Checked apart from the values, so that the order of the keys has its own failure message.
    EXPECT_EQ(keys_of(result["details"]), keys_of(expected_details));
    EXPECT_EQ(result["score"], 58);
    EXPECT_EQ(result["label"], "Fragile");
}

// Storage is worth 35 points and memory 15, each multiplied by a ratio held between 0 and 1. A
// limit or total that is zero or negative gives 0 points, so no division by it can reach the
// score.
TEST(HealthMetrics, StorageAndMemoryPointsFollowTheirClampedRatios) {
    struct Case {
        double free_allowed, limit, available_ram, total_ram;
        long long storage_points, memory_points;
    };
    const std::vector<Case> cases = {
        {50, 100, 3, 10, 18, 4},     // 17.5 -> 18 and 4.5 -> 4
        {100, 100, 10, 10, 35, 15},  // full
        {250, 100, 20, 10, 35, 15},  // above 1 is clamped
        {0, 100, 0, 10, 0, 0},       // nothing left
        {-5, 100, -1, 10, 0, 0},     // below 0 is clamped
        {50, 0, 3, 0, 0, 0},         // limit or total not positive
        {50, -10, 3, -4, 0, 0},      // negative limit or total
        {10, 100, 1, 10, 4, 2},      // 3.5 -> 4 and 1.5 -> 2
    };
    for (const Case& c : cases) {
        // Uptime and counters stay neutral here; the two ratios are the only inputs that change
        // from row to row.
        const Json details =
            _compute_health_metrics(c.free_allowed, c.limit, c.available_ram, c.total_ram,
                                    runtime_state_up_for(0), NOW)["details"];
        EXPECT_EQ(details["stockage_points"], c.storage_points) << c.free_allowed << "/" << c.limit;
        EXPECT_EQ(details["memoire_points"], c.memory_points)
            << c.available_ram << "/" << c.total_ram;
    }
}

TEST(HealthMetrics, SuccessRatesRoundHalfToEven) {
    struct Case {
        Json successes, failures;
        long long heartbeat_points, task_points, rate;
    };
    const std::vector<Case> cases = {
        {0, 0, 18, 14, 90},         // nothing yet: 0.9
        {1, 7, 2, 2, 12},           // 2.5 -> 2, 1.875 -> 2, 12.5 -> 12
        {7, 1, 18, 13, 88},         // 17.5 -> 18, 13.125 -> 13, 87.5 -> 88
        {5, 0, 20, 15, 100},        //
        {0, 3, 0, 0, 0},            //
        {1, 2, 7, 5, 33},           // 6.67 -> 7, 5 -> 5
        {nullptr, "", 18, 14, 90},  // empty values count as 0
        {"3", "1", 15, 11, 75},     // numeric text is read as a number
        {"n/a", 4, 0, 0, 0},        // unreadable counts as 0
    };
    for (const Case& c : cases) {
        // The same counters go to heartbeats and tasks, so one row checks both weights, 20 and 15,
        // against a single rate.
        Json state = runtime_state_up_for(0);
        state["heartbeat_success_total"] = c.successes;
        state["heartbeat_failure_total"] = c.failures;
        state["task_success_total"] = c.successes;
        state["task_failure_total"] = c.failures;
        // Held by value: health_with returns a temporary, and a reference to its "details" would
        // outlive it.
        const Json details = health_with(state)["details"];
        EXPECT_EQ(details["heartbeat_points"], c.heartbeat_points)
            << c.successes << "/" << c.failures;
        EXPECT_EQ(details["taches_points"], c.task_points) << c.successes << "/" << c.failures;
        EXPECT_EQ(details["heartbeat_success_rate"], c.rate) << c.successes << "/" << c.failures;
        EXPECT_EQ(details["task_success_rate"], c.rate) << c.successes << "/" << c.failures;
    }
}

// Minutes are cut down to whole ones, then divided by 15 without remainder. 29 minutes therefore
// give 1 point, and 150 are the first to reach the ceiling of 10. A boot time in the future gives
// 0 minutes, never a negative uptime.
TEST(HealthMetrics, UptimeBonusCountsFullQuarterHoursUpToTen) {
    struct Case {
        Json last_boot_at;
        long long minutes, bonus;
    };
    const std::vector<Case> cases = {
        {NOW - 14 * 60 - 59.9, 14, 0},  // 14 min 59.9 s is still 14 minutes
        {NOW - 15 * 60, 15, 1},
        {NOW - 29 * 60, 29, 1},
        {NOW - 150 * 60, 150, 10},
        {NOW - 10000 * 60, 10000, 10},
        {NOW + 3600, 0, 0},  // clock set back: boot in the future
        {NOW - 59, 0, 0},
        {nullptr, 0, 0},  // empty counts as now
        {0, 0, 0},        // 0 is empty too
        {"hier", 0, 0},   // unreadable counts as now
        {std::to_string(NOW - 30 * 60), 30, 2},
    };
    for (const Case& c : cases) {
        Json state = runtime_state_up_for(0);
        // Replaces the boot time set by the helper, so the row may hold a null, a text or a
        // number.
        state["last_boot_at"] = c.last_boot_at;
        const Json details = health_with(state)["details"];
        EXPECT_EQ(details["uptime_minutes"], c.minutes) << c.last_boot_at;
        EXPECT_EQ(details["bonus_stabilite"], c.bonus) << c.last_boot_at;
    }
}

// A failed heartbeat in the streak costs 8 and a failed task 5, capped together at 25. A heartbeat
// status of "error" then adds 6 with a cap of 30, and a transport status of "error" adds 4. The
// caps apply step by step: for a streak of 4 with both errors, 32 -> 25, 31 -> 30, then 34.
// Capping only the final sum would give 35.
TEST(HealthMetrics, PenaltyStepsEachHaveTheirCeiling) {
    struct Case {
        Json heartbeat_streak, task_streak;
        const char* heartbeat_status;
        const char* transport_status;
        long long penalty;
    };
    const std::vector<Case> cases = {
        {0, 0, "never", "never", 0},
        {0, 0, "ok", "ok", 0},
        {2, 1, "ok", "ok", 21},
        {2, 1, "error", "ok", 27},
        {2, 1, "error", "error", 31},
        {4, 0, "ok", "ok", 25},     // 32 capped
        {4, 0, "error", "ok", 30},  // 31 capped
        {4, 0, "error", "error", 34},
        {10, 10, "error", "error", 34},  // 25, then 30, then 34: 35 is never reached
        {0, 0, "never", "error", 4},
        {0, 0, "error", "never", 6},
        {"2", nullptr, "ok", "ok", 16},  // numeric text, and empty as 0
        {"beaucoup", 1, "ok", "ok", 5},  // unreadable as 0
        {-3, 0, "ok", "ok", 0},          // negative as 0
        {1.9, 0, "ok", "ok", 8},         // a streak is a whole count
        {0, 0, "ERROR", "Error", 0},     // only the exact status text counts
    };
    for (const Case& c : cases) {
        Json state = runtime_state_up_for(0);
        state["consecutive_heartbeat_failures"] = c.heartbeat_streak;
        state["consecutive_task_failures"] = c.task_streak;
        state["last_heartbeat_status"] = c.heartbeat_status;
        state["last_transport_status"] = c.transport_status;
        const Json result = health_with(state);
        EXPECT_EQ(result["details"]["penalite_incidents"], c.penalty)
            << c.heartbeat_streak << " " << c.task_streak << " " << c.heartbeat_status << " "
            << c.transport_status;
        // 18 + 4 + 18 + 14 points and no bonus, less the penalty.
        EXPECT_EQ(result["score"], 54 - c.penalty);
    }
}

// Every part is full: 35 + 15 + 20 + 15 + 10 = 95. The 600 minutes hold 40 quarter hours, of which
// 10 count, so 100 is out of reach for this score.
TEST(HealthMetrics, HighestScoreIsNinetyFive) {
    Json state = runtime_state_up_for(600);
    state["heartbeat_success_total"] = 40;
    state["task_success_total"] = 12;
    const Json result = _compute_health_metrics(100, 100, 64, 64, state, NOW);
    EXPECT_EQ(result["score"], 95);
    EXPECT_EQ(result["label"], "Excellent");
}

// Storage gives 2 / 100 x 35 = 0.7, rounded to 1, and the other parts give 0. The penalty is 72
// capped to 25, plus 6 capped to 30; 1 - 30 is raised to 0.
TEST(HealthMetrics, PenaltyLargerThanThePointsGivesZero) {
    Json state = runtime_state_up_for(0);
    state["heartbeat_failure_total"] = 9;
    state["task_failure_total"] = 3;
    state["consecutive_heartbeat_failures"] = 9;
    state["last_heartbeat_status"] = "error";
    const Json result = _compute_health_metrics(2, 100, 0, 16, state, NOW);
    EXPECT_EQ(result["details"]["stockage_points"], 1);
    EXPECT_EQ(result["details"]["penalite_incidents"], 30);
    EXPECT_EQ(result["score"], 0);
    EXPECT_EQ(result["label"], "Critique");
}

// An empty record must behave like zero counters, statuses without error and a boot time of now:
// 18 + 4 + 18 + 14 = 54.
TEST(HealthMetrics, MissingKeysCountAsEmpty) {
    const Json result = _compute_health_metrics(50, 100, 3, 10, Json::object(), NOW);
    EXPECT_EQ(result["score"], 54);  // the worked example without its uptime
    EXPECT_EQ(result["details"]["uptime_minutes"], 0);
}

// The lower borders belong to the better label: 85, 70 and 50. Each is tested with the score just
// below it.
TEST(HealthLabel, BordersBetweenLabels) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {100, "Excellent"}, {95, "Excellent"}, {85, "Excellent"}, {84, "Stable"},  {70, "Stable"},
        {69, "Fragile"},    {50, "Fragile"},   {49, "Critique"},  {0, "Critique"},
    };
    for (const auto& [score, label] : cases) {
        EXPECT_EQ(_health_label(score), label) << score;
    }
}

// The estimate is base x free ratio x network factor. The base is 8 + 12 x limit/4000 + 6 x
// memory/128 + 4 x threads/32, each fraction held between 0 and 1: 8 + 0.3 + 0.75 + 1 = 10.05.
// With half the space free and a score of 80 the result is 10.05 x 0.5 x (0.55 + 0.45 x 0.8) =
// 4.57275.
TEST(HourlyGainEstimate, WorkedExamplesAndEdges) {
    struct Case {
        const char* name;
        double limit, free_allowed, total_ram;
        long long threads, score;
        double expected;
    };
    // The free ratio stays between 0.2 and 1, and is 1 when the limit is not positive. Scores 10
    // and 25 share the factor 0.6625, which is 0.55 + 0.45 x 0.25, while a score of 0 has its own
    // value, 0.73.
    const std::vector<Case> cases = {
        // base 10.05, free ratio 0.5, network 0.91
        {"worked example", 100, 50, 16, 8, 80, 4.57275},
        // storage score 0, free ratio exactly 1: 9.75 x 1 x 0.91
        {"limit 0", 0, 50, 16, 8, 80, 8.8725},
        {"negative limit", -20, 50, 16, 8, 80, 8.8725},
        // free 10 of 100 is below a fifth: the factor is 0.2
        {"free below a fifth", 100, 10, 16, 8, 80, 10.05 * 0.2 * 0.91},
        {"nothing free", 100, 0, 16, 8, 80, 10.05 * 0.2 * 0.91},
        {"free above the limit", 100, 500, 16, 8, 80, 10.05 * 1.0 * 0.91},
        // limit below 1: free space is divided by 1
        {"limit below 1", 0.5, 0.25, 16, 8, 80, (8 + 12 * 0.5 / 4000 + 0.75 + 1) * 0.25 * 0.91},
        {"score 0", 100, 50, 16, 8, 0, 10.05 * 0.5 * 0.73},
        {"score 10", 100, 50, 16, 8, 10, 10.05 * 0.5 * 0.6625},
        {"score 25", 100, 50, 16, 8, 25, 10.05 * 0.5 * 0.6625},
        {"score 95", 100, 50, 16, 8, 95, 10.05 * 0.5 * 0.9775},
        // every score capped at 1: base 30
        {"caps", 8000, 8000, 256, 64, 95, 30 * 0.9775},
        {"at the caps", 4000, 4000, 128, 32, 100, 30.0},
        // nothing declared at all: base 8
        {"no resources", 0, 0, 0, 0, 50, 8 * 1.0 * (0.55 + 0.45 * 0.5)},
        {"negative resources", 0, 0, -16, -8, 50, 8 * 1.0 * (0.55 + 0.45 * 0.5)},
    };
    for (const Case& c : cases) {
        // Compared with a tolerance of a few units in the last place, since the literals and the
        // function may multiply in a different order.
        EXPECT_DOUBLE_EQ(_estimate_hourly_gain_centimes(c.limit, c.free_allowed, c.total_ram,
                                                        c.threads, c.score),
                         c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tunnel_client

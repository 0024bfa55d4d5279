// The health score explained line by line: whatever the inputs, the lines add up to the score,
// each line's points stay within its range, and the hints say what would raise it.
#include "machine/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel_client {
namespace {

// Fixed clock for the whole file: it sets the boot time in state_of and is also passed to
// _compute_health_metrics as the current time, so uptime never depends on when the tests run.
constexpr double NOW = 1700000000.0;

// One row of figures, filled by position. The order of the fields is therefore part of every
// initialiser below: a field inserted in the middle shifts the values after it, often without a
// type error.
struct Inputs {
    const char* what;
    double free_allowed_gb;
    double limit_gb;
    double available_ram_gb;
    double total_ram_gb;
    long long heartbeat_ok;
    long long heartbeat_failed;
    long long task_ok;
    long long task_failed;
    double minutes_up;
    long long heartbeat_streak;
    long long task_streak;
    const char* heartbeat_status;
    const char* transport_status;
};

// Turns a row into the state object the metrics read. Storage and memory are left out because they
// are passed as separate arguments. A negative minutes_up puts the boot in the future: -120 gives
// NOW + 7200 seconds.
Json state_of(const Inputs& in) {
    return Json{{"last_boot_at", NOW - in.minutes_up * 60.0},
                {"heartbeat_success_total", in.heartbeat_ok},
                {"heartbeat_failure_total", in.heartbeat_failed},
                {"task_success_total", in.task_ok},
                {"task_failure_total", in.task_failed},
                {"consecutive_heartbeat_failures", in.heartbeat_streak},
                {"consecutive_task_failures", in.task_streak},
                {"last_heartbeat_status", in.heartbeat_status},
                {"last_transport_status", in.transport_status}};
}

// Adds signed points, so penalty lines subtract. Whole numbers keep the comparison with the score
// exact.
long long sum_of(const std::vector<HealthComponent>& lines) {
    long long total = 0;
    for (const auto& line : lines) {
        total += line.points;
    }
    return total;
}

// Returns the first line with this key, or nullptr if there is none. The pointer refers into the
// caller's vector, so it is valid only while that vector lives unchanged.
const HealthComponent* line_named(const std::vector<HealthComponent>& lines,
                                  const std::string& key) {
    for (const auto& line : lines) {
        if (line.key == key) {
            return &line;
        }
    }
    return nullptr;
}

TEST(HealthBreakdown, LinesAddUpToTheScoreOverATableOfInputs) {
    // The rows favour the edges: zero totals that could end up as divisors, a boot time after NOW,
    // and penalties larger than the points earned.
    const std::vector<Inputs> table = {
        {"worked example", 50, 100, 3, 10, 0, 0, 0, 0, 60, 0, 0, "never", "never"},
        {"everything at its best", 100, 100, 16, 16, 40, 0, 40, 0, 600, 0, 0, "ok", "ok"},
        {"a fresh node with nothing", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "never", "never"},
        {"one heartbeat in eight", 12.5, 100, 1, 8, 1, 7, 3, 5, 14, 0, 0, "ok", "ok"},
        {"penalty within the points", 80, 100, 4, 8, 10, 2, 5, 1, 45, 2, 1, "error", "ok"},
        {"penalty beyond the points: floor", 0, 100, 0, 8, 0, 9, 0, 9, 0, 4, 3, "error", "error"},
        {"clock set back", 30, 40, 2, 4, 3, 1, 1, 0, -120, 0, 0, "ok", "ok"},
        {"no envelope, no memory reading", 20, 0, 0, 0, 5, 5, 5, 5, 200, 1, 0, "ok", "error"},
    };
    for (const Inputs& in : table) {
        SCOPED_TRACE(in.what);
        const Json health =
            _compute_health_metrics(in.free_allowed_gb, in.limit_gb, in.available_ram_gb,
                                    in.total_ram_gb, state_of(in), NOW);
        // The breakdown receives both the details and the final score, so the sum below checks
        // that the two agree.
        const long long score = health["score"].get<long long>();
        const auto lines = health_breakdown(health["details"], score);
        EXPECT_EQ(sum_of(lines), score);
        // Five contributions and the penalty are expected even at zero; further lines such as the
        // floor come on top, hence a minimum and not an exact count.
        ASSERT_GE(lines.size(), 6u);
        for (const auto& line : lines) {
            EXPECT_FALSE(line.label.empty());
            EXPECT_FALSE(line.hint.empty()) << line.key;
            // These two lines can only take points away. The floor line, "plancher", falls in the
            // other branch because it gives points back.
            if (line.key == "penalite_incidents" || line.key == "plafond") {
                EXPECT_LE(line.points, 0) << line.key;
            } else {
                EXPECT_GE(line.points, 0) << line.key;
            }
            // A maximum of 0 sets no upper bound here, so such a line is held only to the sign
            // check above.
            if (line.maximum > 0) {
                EXPECT_LE(line.points, line.maximum) << line.key;
            }
        }
        // The five contributions and the penalty are the details' own figures.
        const Json& details = health["details"];
        EXPECT_EQ(line_named(lines, "stockage_points")->points, details["stockage_points"]);
        // The details hold the penalty as a positive amount while the line shows it negative: 12
        // in the details must appear as -12.
        EXPECT_EQ(line_named(lines, "penalite_incidents")->points,
                  -details["penalite_incidents"].get<long long>());
        // The floor line shows exactly when the points less the penalty fall below 0.
        const HealthComponent* floor = line_named(lines, "plancher");
        // Removes the floor line to recover the sum before it applied. If the other lines total
        // -7, the floor line must carry 7 and the score is 0; at exactly 0 no floor line may
        // appear.
        const long long raw = sum_of(lines) - (floor != nullptr ? floor->points : 0);
        EXPECT_EQ(floor != nullptr, raw < 0);
        if (floor != nullptr) {
            EXPECT_EQ(score, 0);
        }
    }
}

TEST(HealthBreakdown, MaximaAndHintsSayWhatWouldRaiseEachLine) {
    const Inputs best{"", 100, 100, 16, 16, 40, 0, 40, 0, 600, 0, 0, "ok", "ok"};
    const Json top = _compute_health_metrics(100, 100, 16, 16, state_of(best), NOW);
    const auto at_best = health_breakdown(top["details"], top["score"].get<long long>());
    // 35 + 15 + 20 + 15 + 10 = 95, with no penalty: the best inputs stop short of 100.
    EXPECT_EQ(sum_of(at_best), 95);
    const std::vector<std::pair<std::string, long long>> maxima = {
        {"stockage_points", 35}, {"memoire_points", 15},  {"heartbeat_points", 20},
        {"taches_points", 15},   {"bonus_stabilite", 10}, {"penalite_incidents", 0}};
    // With the best inputs each line must sit exactly at its maximum; for the penalty both are 0.
    for (const auto& [key, maximum] : maxima) {
        const HealthComponent* line = line_named(at_best, key);
        ASSERT_NE(line, nullptr) << key;
        EXPECT_EQ(line->maximum, maximum) << key;
        EXPECT_EQ(line->points, maximum) << key;
    }
    EXPECT_EQ(line_named(at_best, "stockage_points")->hint, "Au maximum.");
    EXPECT_EQ(line_named(at_best, "penalite_incidents")->hint, "Aucune pénalité en cours.");

    // One success against three failures is 1 / 4, the 25 % expected in the heartbeat hint, and
    // the streak of 3 brings in the penalty hint.
    const Inputs failing{"", 10, 100, 1, 16, 1, 3, 0, 0, 20, 3, 0, "error", "ok"};
    const Json low = _compute_health_metrics(10, 100, 1, 16, state_of(failing), NOW);
    const auto at_low = health_breakdown(low["details"], low["score"].get<long long>());
    // The hints are matched on fragments of their French text, so rewording them in
    // health_breakdown means updating these strings too.
    EXPECT_NE(line_named(at_low, "heartbeat_points")->hint.find("25 % depuis le démarrage"),
              std::string::npos);
    EXPECT_NE(line_named(at_low, "bonus_stabilite")->hint.find("quart d'heure"), std::string::npos);
    EXPECT_NE(line_named(at_low, "penalite_incidents")->hint.find("réussissent de nouveau"),
              std::string::npos);
}

}  // namespace
}  // namespace tunnel_client

// Counters of what the node has done since it started, for the dashboard's /metrics: tasks by
// type and result, bytes of blobs stored and returned.
//
// They live in memory and start from zero at each start of the node, like the heartbeat and
// task totals of the runtime state: counting costs one atomic addition and nothing is written
// to disk. A scraper sees a restart as a counter reset, which rate() and increase() already
// handle. Thread-safety: any thread; each value is read whole, with no promise of consistency
// between two values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunnel_client {

// The task types the platform sends, then "autre" for any other or a missing type.
inline constexpr std::array<std::string_view, 4> COUNTED_TASK_TYPES = {
    "stocker_blob", "supprimer_blob", "recuperer_blob", "autre"};

struct ActivityCounts {
    // [type index][0 = success, 1 = failure]
    std::array<std::array<std::uint64_t, 2>, COUNTED_TASK_TYPES.size()> tasks{};
    std::uint64_t bytes_stored = 0;
    std::uint64_t bytes_returned = 0;
};

void count_task(const std::string& type, bool success);
void count_bytes_stored(std::uint64_t bytes);
void count_bytes_returned(std::uint64_t bytes);

ActivityCounts activity_counts();

// Back to zero (tests).
void reset_activity_counts();

}  // namespace tunnel_client

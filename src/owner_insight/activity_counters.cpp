/*
 * Keeps process-wide totals of tasks and bytes in atomics, which any thread can add to without a
 * lock. The counting functions and the snapshot all reach the same single instance through
 * counters(), and the snapshot copies it into plain integers.
 */
#include "owner_insight/activity_counters.hpp"

#include <atomic>

namespace tunnel_client {

namespace {

struct Counters {
    std::array<std::array<std::atomic<std::uint64_t>, 2>, COUNTED_TASK_TYPES.size()> tasks{};
    std::atomic<std::uint64_t> bytes_stored{0};
    std::atomic<std::uint64_t> bytes_returned{0};
};

Counters& counters() {
    // Built on the first call; the language guarantees that this happens once even when several
    // threads arrive together.
    static Counters instance;
    return instance;
}

std::size_t type_index(const std::string& type) {
    // The loop stops before the last entry, so unknown types and "autre" itself both give index 3.
    // The catch-all must therefore stay last in the array.
    for (std::size_t i = 0; i + 1 < COUNTED_TASK_TYPES.size(); ++i) {
        if (COUNTED_TASK_TYPES[i] == type) {
            return i;
        }
    }
    return COUNTED_TASK_TYPES.size() - 1;
}

}  // namespace

void count_task(const std::string& type, bool success) {
    // A failed "supprimer_blob" adds one to tasks[1][1]. Relaxed order still loses no addition; it
    // only gives no ordering between different counters.
    counters().tasks[type_index(type)][success ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

void count_bytes_stored(std::uint64_t bytes) {
    counters().bytes_stored.fetch_add(bytes, std::memory_order_relaxed);
}

void count_bytes_returned(std::uint64_t bytes) {
    counters().bytes_returned.fetch_add(bytes, std::memory_order_relaxed);
}

ActivityCounts activity_counts() {
    ActivityCounts counts;
    Counters& c = counters();
    for (std::size_t type = 0; type < COUNTED_TASK_TYPES.size(); ++type) {
        for (std::size_t result = 0; result < 2; ++result) {
            counts.tasks[type][result] = c.tasks[type][result].load(std::memory_order_relaxed);
        }
    }
    counts.bytes_stored = c.bytes_stored.load(std::memory_order_relaxed);
    counts.bytes_returned = c.bytes_returned.load(std::memory_order_relaxed);
    return counts;
}

void reset_activity_counts() {
    Counters& c = counters();
    // Counters are zeroed one by one, so an addition made meanwhile may survive or be wiped.
    for (auto& type : c.tasks) {
        for (auto& result : type) {
            result.store(0);
        }
    }
    c.bytes_stored.store(0);
    c.bytes_returned.store(0);
}

}  // namespace tunnel_client

/*
 * Keeps one replaceable time source for the whole process, falling back to the system clock while
 * none is set.
 */
#include "updater/update_clock.hpp"

#include <mutex>
#include <utility>

#include "support/clock.hpp"

namespace updater {

namespace {

std::mutex clock_lock;

std::function<double()>& chosen_clock() {
    static std::function<double()> clock;
    return clock;
}

}  // namespace

double update_clock_now() {
    std::function<double()> clock;
    {
        std::lock_guard<std::mutex> guard(clock_lock);
        clock = chosen_clock();
    }
    // Runs on a copy after the lock is released, so a clock function may itself call
    // set_update_clock without deadlocking.
    return clock ? clock() : support::unix_now();
}

void set_update_clock(std::function<double()> clock) {
    std::lock_guard<std::mutex> guard(clock_lock);
    chosen_clock() = std::move(clock);
}

}  // namespace updater

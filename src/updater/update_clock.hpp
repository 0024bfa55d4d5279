// The clock the update units read for times that outlast a process (how long a blocked
// version stays blocked): the system clock, in seconds since the Unix epoch, unless a test has
// set another. Thread-safe: the clock is swapped and read under a lock of its own.
#pragma once

#include <functional>

namespace updater {

double update_clock_now();

// Replaces the clock (tests); an empty function restores the system clock.
void set_update_clock(std::function<double()> clock);

}  // namespace updater

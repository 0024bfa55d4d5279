// The lowest priorities for one thread: the thread that asks gets them, the others keep theirs.
#include "support/background_priority.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace support::background_priority {
namespace {

TEST(BackgroundPriority, OnlyTheCallingThreadIsLowered) {
    const Applied before = current_thread();
    Applied applied;
    Applied seen_there;
    std::thread worker([&] {
        applied = lower_current_thread();
        seen_there = current_thread();
    });
    worker.join();
#if defined(__linux__)
    // An unprivileged thread may always lower its own priorities.
    EXPECT_TRUE(applied.io);
    EXPECT_TRUE(applied.cpu);
#endif
    EXPECT_EQ(seen_there.io, applied.io);
    EXPECT_EQ(seen_there.cpu, applied.cpu);
    const Applied after = current_thread();
    EXPECT_EQ(after.io, before.io) << "the test's own thread is untouched";
    EXPECT_EQ(after.cpu, before.cpu);
}

}  // namespace
}  // namespace support::background_priority

// Stopping the node cleanly: the stop request of the system (SIGTERM on POSIX systems, the
// console's Ctrl-Break event on Windows) runs the stop action once, on the watcher's thread.
#include "server_config_web/stop_signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#endif

namespace server_config_web {
namespace {

class StopCounter {
  public:
    void stop() {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_;
        thread_ = std::this_thread::get_id();
        changed_.notify_all();
    }
    bool wait_for_stop() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [this] { return count_ > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> guard(lock_);
        return thread_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
    std::thread::id thread_;
};

// Asks this process to stop as the system would; false when it cannot here.
bool request_stop() {
#ifdef _WIN32
    // The event goes to every process of the console's group: this one's own group is 0. A
    // process started without a console (a detached start, some test runners) gets a new one.
    if (::GetConsoleWindow() == nullptr && !::AllocConsole()) {
        return false;
    }
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
#else
    return ::raise(SIGTERM) == 0;
#endif
}

TEST(StopSignals, NothingHappensWithoutARequest) {
    StopCounter counter;
    {
        StopSignals signals([&] { counter.stop(); });
    }
    EXPECT_EQ(counter.count(), 0);
}

#ifndef _WIN32
// A stop signal before the watcher lives (the node starting) neither ends the process nor is
// lost: the first StopSignals runs its action at once.
TEST(StopSignals, ASignalWhileTheNodeStartsIsHeldForTheFirstWatcher) {
    hold_stop_signals();
    ASSERT_EQ(::raise(SIGTERM), 0);
    StopCounter counter;
    {
        StopSignals signals([&] { counter.stop(); });
        EXPECT_TRUE(counter.wait_for_stop());
    }
    EXPECT_EQ(counter.count(), 1);
    // Held once only: the next watcher waits for a signal of its own.
    StopCounter later;
    {
        StopSignals signals([&] { later.stop(); });
    }
    EXPECT_EQ(later.count(), 0);
}
#endif

TEST(StopSignals, ARequestRunsTheStopActionOnceOnTheWatchersThread) {
    StopCounter counter;
    StopSignals signals([&] { counter.stop(); });
    if (!request_stop()) {
        GTEST_SKIP() << "the console's Ctrl-Break could not be sent (Wine does not deliver it)";
    }
    ASSERT_TRUE(counter.wait_for_stop());
    EXPECT_EQ(counter.count(), 1);
    EXPECT_NE(counter.thread(), std::this_thread::get_id());
}

}  // namespace
}  // namespace server_config_web

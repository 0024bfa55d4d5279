/*
 * Keeps a table of connection deadlines that workers write and one watcher thread enforces. A
 * Watch adds its entry on construction and removes it on destruction, while the static calls reach
 * that entry through the thread-local pointer. Each change to the table wakes the watcher, which
 * works out its next wake-up afresh from the entries.
 */
#include "server_config_web/request_deadlines.hpp"

#include "server_config_web/connection_socket.hpp"

namespace server_config_web {

namespace {

// The connection the current worker thread serves, if it is watched.
thread_local RequestDeadlines::Watch* current_watch = nullptr;

}  // namespace

// The thread starts in the initializer list. watcher_ is declared last, so the mutex, the
// condition and the table it uses already exist.
RequestDeadlines::RequestDeadlines(Clock::duration allowance)
    : allowance_(allowance), watcher_([this] { watch_loop(); }) {}

RequestDeadlines::~RequestDeadlines() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Notified and joined with the mutex released, since the watcher must take it again to leave
    // its wait.
    changed_.notify_all();
    watcher_.join();
}

RequestDeadlines::Watch::Watch(RequestDeadlines& owner, socket_t sock)
    : owner_(owner), outer_(current_watch) {
    const socket_t handle = duplicate_connection(sock);
    // id_ stays 0 and current_watch is untouched, so the destructor has nothing to undo.
    if (handle == INVALID_SOCKET) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        id_ = owner_.next_id_++;
        owner_.entries_.emplace(id_, Entry{handle, Clock::now() + owner_.allowance_, false});
    }
    owner_.changed_.notify_all();
    current_watch = this;
}

RequestDeadlines::Watch::~Watch() {
    if (id_ == 0) {
        return;
    }
    socket_t handle = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        const auto found = owner_.entries_.find(id_);
        // The entry is still there even after an expiry: the watcher only marks it stopped, and
        // erasing is left to this destructor.
        handle = found->second.handle;
        owner_.entries_.erase(found);
    }
    // Closed only after the entry is gone, so the watcher can no longer reach the handle.
    close_connection(handle);
    current_watch = outer_;
}

void RequestDeadlines::lift_current() {
    if (current_watch != nullptr) {
        current_watch->owner_.set_deadline(current_watch->id_, Clock::time_point::max());
    }
}

void RequestDeadlines::restart_current() {
    if (current_watch != nullptr) {
        RequestDeadlines& owner = current_watch->owner_;
        owner.set_deadline(current_watch->id_, Clock::now() + owner.allowance_);
    }
}

std::uint64_t RequestDeadlines::expired_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
}

void RequestDeadlines::set_deadline(std::uint64_t id, Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(id);
        // A stopped connection stays stopped; a late restart cannot revive it.
        if (found == entries_.end() || found->second.stopped) {
            return;
        }
        found->second.deadline = deadline;
    }
    changed_.notify_all();
}

// Sleeps until the earliest deadline (or a change), stops what expired, and again. The
// connections are few (a listener caps them), so each wake looks at all of them.
void RequestDeadlines::watch_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        for (auto& [id, entry] : entries_) {
            if (entry.stopped) {
                continue;
            }
            if (entry.deadline <= now) {
                stop_connection(entry.handle);
                // Without this mark, the past deadline would be stopped and counted again at each
                // wake.
                entry.stopped = true;
                ++expired_;
            } else if (entry.deadline < earliest) {
                earliest = entry.deadline;
            }
        }
        // With deadlines 5 s and 8 s ahead, the wait ends at 5 s, the first is stopped and the
        // next wait runs to 8 s. Lifted deadlines equal max() and so never set a wake-up.
        if (earliest == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, earliest);
        }
    }
}

}  // namespace server_config_web

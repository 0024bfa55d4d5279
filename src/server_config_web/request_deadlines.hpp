// A whole-request deadline for every connection of a listener, beside cpp-httplib's per-read
// time-out: a client that sends one byte now and then, each in time for the next read, still
// has to send its request whole (head and body, and the TLS handshake before them) within the
// allowance, or its connection is stopped.
//
// The clock starts when a worker takes the connection, before any byte of it is read; it stops
// while a route's handler runs (that is the node's own work, bounded by its own time-outs) and
// starts again for the next request of a kept-alive connection once the answer is written. A
// watcher thread of its own stops an expired connection (both directions shut down), which
// ends the read it is blocked in; the worker then closes it as usual. The watcher sleeps until
// the earliest deadline, or while no connection is watched: no polling.
//
// The watcher acts on a second handle of each connection (connection_socket.hpp), closed only
// when the connection's watch ends, so it can never stop another connection that reused the
// number of a closed one.
//
// Thread-safety: watch() is called on the worker that serves the connection; the watch and the
// lift/restart calls belong to that worker's thread (the current connection is thread-local).
// Everything else is guarded by one mutex.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace server_config_web {

class RequestDeadlines {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadlines(Clock::duration allowance);
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines&) = delete;
    RequestDeadlines& operator=(const RequestDeadlines&) = delete;

    // One connection watched from its worker, from now until the object ends. `watching()` is
    // false when no second handle could be had: the caller then closes the connection unserved.
    class Watch {
      public:
        Watch(RequestDeadlines& owner, socket_t sock);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        bool watching() const { return id_ != 0; }

      private:
        friend class RequestDeadlines;
        RequestDeadlines& owner_;
        std::uint64_t id_ = 0;
        Watch* outer_;  // the thread's previous watch, restored at the end
    };

    // For the current thread's watched connection, if any: no deadline while a handler runs
    // (lift), a new one for the next request (restart).
    static void lift_current();
    static void restart_current();

    // Connections stopped for their deadline since the start (for tests and figures).
    std::uint64_t expired_count() const;

  private:
    struct Entry {
        socket_t handle;
        Clock::time_point deadline;  // time_point::max(): none
        bool stopped = false;
    };

    void set_deadline(std::uint64_t id, Clock::time_point deadline);
    void watch_loop();

    const Clock::duration allowance_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
    std::uint64_t expired_ = 0;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace server_config_web

// Sends the owner's notifications: takes the alerts the agent sees at each pass (`observe`,
// which never waits), and on a worker thread of its own works out what is due
// (notification_plan.hpp), sends it through each channel, and records the outcome in the
// notification record (notification_record.hpp), saved after every round that changed it, so
// that a restart resends nothing already told. A failed send is journalled (WARNING, SYSTEM)
// and tried again after a growing pause; the channel then shows as failing on the page and in
// /metrics until a send succeeds. Every text kept, journalled or shown is scrubbed of the
// channels' secrets.
//
// Until the first `observe` the worker sends nothing: it does not yet know which alerts are
// gone. The clock is injected, so the grace period, reminders and back-off follow it; the
// worker wakes at each observation, at `stop`, and at least every 30 s.
//
// Thread-safety: every member may be called from any thread. `step` rounds never overlap; no
// lock is held while a channel sends.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notifications/notification_channel.hpp"
#include "notifications/notification_plan.hpp"
#include "notifications/notification_record.hpp"
#include "owner_insight/owner_alerts.hpp"

namespace tunnel_client {

struct NodeIdentity {
    std::string name;
    std::string version;
};

struct ChannelStatus {
    std::string key;
    std::string description;  // without secrets
    std::optional<LastSending> last;
    bool failing = false;

    bool operator==(const ChannelStatus&) const = default;
};

struct TestOutcome {
    bool ok = false;
    std::string message;  // French, scrubbed
};

class NotificationDispatcher {
  public:
    using Clock = std::function<double()>;
    using Identity = std::function<NodeIdentity()>;

    // `record_file` empty: the record stays in memory only. Otherwise the record is read, after
    // the temporary files killed processes left beside it are swept.
    NotificationDispatcher(std::vector<std::unique_ptr<NotificationChannel>> channels,
                           std::filesystem::path record_file, NotificationTiming timing,
                           Clock clock, Identity identity);
    ~NotificationDispatcher();
    NotificationDispatcher(const NotificationDispatcher&) = delete;
    NotificationDispatcher& operator=(const NotificationDispatcher&) = delete;

    // The alerts raised now; wakes the worker.
    void observe(std::vector<OwnerAlert> alerts);

    // One round: plan, send, record. The worker's body; tests call it directly.
    void step();

    void start();
    void stop();

    std::vector<ChannelStatus> status() const;

    // The owner's test: one "test" message through every channel, from the calling thread
    // (bounded by the channels' time-outs), recorded as each channel's last sending.
    TestOutcome send_test();

  private:
    NotificationMessage message_for(const DueNotification& due,
                                    const std::vector<OwnerAlert>& alerts,
                                    const NotificationRecord& record,
                                    const NodeIdentity& identity) const;
    std::string scrubbed(std::string text) const;
    void save_locked();
    void worker();

    std::vector<std::unique_ptr<NotificationChannel>> channels_;
    std::filesystem::path record_file_;
    NotificationTiming timing_;
    Clock clock_;
    Identity identity_;

    mutable std::mutex lock_;  // record_, alerts_, running_, save_failure_
    NotificationRecord record_;
    std::optional<std::vector<OwnerAlert>> alerts_;
    bool running_ = false;
    bool wake_ = false;
    std::string save_failure_;
    std::condition_variable wakeup_;
    std::mutex step_lock_;  // one round at a time
    std::thread thread_;
};

}  // namespace tunnel_client

// Which notifications are due, from the alerts raised now and what each channel has already
// told the owner: the rules of the notifications, with no clock, thread or network of its own.
//
// - An alert is announced ("alerte") once it has stayed `grace_seconds` (a blip pages no one).
// - While it stays, each channel reminds of it ("rappel") once every `reminder_seconds`.
// - Once it has been gone for `grace_seconds`, each channel that told of it says it cleared
//   ("resolue"); an alert back within that time was never cleared for the owner.
// - A channel whose last try failed sends nothing before its `retry_at`; the delay doubles
//   with each failure in a row, from `first_retry_seconds` to `longest_retry_seconds`.
// - Alerts gone before their grace ended are forgotten without a word.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <vector>

#include "notifications/notification_record.hpp"
#include "owner_insight/owner_alerts.hpp"

namespace tunnel_client {

struct NotificationTiming {
    double grace_seconds = 300.0;
    double reminder_seconds = 86400.0;
    double first_retry_seconds = 30.0;
    double longest_retry_seconds = 3600.0;
};

struct DueNotification {
    std::string channel;  // channel key
    std::string kind;     // "alerte", "rappel" or "resolue"
    std::string alert;    // alert key

    bool operator==(const DueNotification&) const = default;
};

// Notes in `record` the alerts seen and gone at `now` (and drops the records of channels no
// longer configured), then lists what each of `channels` must send, channel by channel, in
// the alerts' order, clearings last.
std::vector<DueNotification> plan_notifications(NotificationRecord& record,
                                                const std::vector<OwnerAlert>& active,
                                                const std::vector<std::string>& channels,
                                                const NotificationTiming& timing, double now);

// The pause after `failures` failures in a row (at least 1).
double retry_delay(int failures, const NotificationTiming& timing);

}  // namespace tunnel_client

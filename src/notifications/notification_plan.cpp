/*
 * Decides what each channel has to send by comparing the alerts raised now with the record of what
 * was already told. A call first brings the record's seen and gone times up to date, then reads
 * them to build the list. It never marks an alert as told, so the same item comes out again on the
 * next call until the caller changes the channel's record.
 */
#include "notifications/notification_plan.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tunnel_client {

double retry_delay(int failures, const NotificationTiming& timing) {
    // With the default timing, 1 failure gives 30 s, 2 give 60 s, and 8 give 30 * 128 = 3840 s,
    // cut to 3600 s. The clamp makes a count of 0 behave like 1 and keeps the power of two bounded
    // on a long run.
    const int doublings = std::clamp(failures - 1, 0, 30);
    return std::min(timing.longest_retry_seconds,
                    timing.first_retry_seconds * std::ldexp(1.0, doublings));
}

std::vector<DueNotification> plan_notifications(NotificationRecord& record,
                                                const std::vector<OwnerAlert>& active,
                                                const std::vector<std::string>& channels,
                                                const NotificationTiming& timing, double now) {
    std::set<std::string> active_keys;
    for (const auto& alert : active) {
        active_keys.insert(alert.id);
        // emplace leaves an existing time alone, so the grace period runs from the first sighting
        // rather than restarting at each call.
        record.seen_since.emplace(alert.id, now);
        record.gone_since.erase(alert.id);
    }
    for (auto it = record.channels.begin(); it != record.channels.end();) {
        const bool configured = std::find(channels.begin(), channels.end(), it->first) != channels.end();
        it = configured ? std::next(it) : record.channels.erase(it);
    }
    // Collected after the unconfigured channels are dropped, so an alert told only by one of those
    // no longer counts and its gone time is erased below.
    std::set<std::string> told_somewhere;
    for (const auto& [key, channel] : record.channels) {
        for (const auto& [alert, told] : channel.told) {
            told_somewhere.insert(alert);
        }
    }
    std::erase_if(record.seen_since,
                  [&](const auto& entry) { return !active_keys.contains(entry.first); });
    for (const auto& alert : told_somewhere) {
        if (!active_keys.contains(alert)) {
            record.gone_since.emplace(alert, now);
        }
    }
    std::erase_if(record.gone_since,
                  [&](const auto& entry) { return !told_somewhere.contains(entry.first); });

    std::vector<DueNotification> due;
    for (const auto& key : channels) {
        // A channel seen for the first time gets an empty record here; its retry_at of 0 lets it
        // send at once.
        ChannelRecord& channel = record.channels[key];
        if (now < channel.retry_at) {
            continue;
        }
        for (const auto& alert : active) {
            const auto told = channel.told.find(alert.id);
            if (told == channel.told.end()) {
                // at() finds its key because the first loop entered every active alert.
                if (now - record.seen_since.at(alert.id) >= timing.grace_seconds) {
                    due.push_back({key, "alerte", alert.id});
                }
            } else if (now - told->second.at >= timing.reminder_seconds) {
                due.push_back({key, "rappel", alert.id});
            }
        }
        for (const auto& [alert, told] : channel.told) {
            // Active alerts have no gone time, so they can't be cleared here. With a grace of 300
            // s, an alert gone since 1000 is due for clearing from 1300.
            const auto gone = record.gone_since.find(alert);
            if (gone != record.gone_since.end() && now - gone->second >= timing.grace_seconds) {
                due.push_back({key, "resolue", alert});
            }
        }
    }
    return due;
}

}  // namespace tunnel_client

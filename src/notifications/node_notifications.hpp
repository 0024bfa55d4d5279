// The process's one notification dispatcher, built at start-up from the QUARVIX_NOTIFY_
// settings: a webhook channel and an e-mail channel when set, certificates verified against
// QUARVIX_NOTIFY_CA_BUNDLE or else the platform's target, the record in "notifications.json"
// of the node's state folder (the history's folder; memory only when there is none), the
// node's name from its configuration (else the host name) and its version. None when no
// channel is set: then nothing runs and the page shows no channel.
//
// Thread-safety: `start_node_notifications` and `stop_node_notifications` run on the main
// thread, before the agent starts and after it stopped; `node_notifications` from any thread
// at any time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "node_state/notification_settings.hpp"
#include "notifications/notification_dispatcher.hpp"

namespace tunnel_client {

// The channels `settings` names (none, one or two).
std::vector<std::unique_ptr<NotificationChannel>> notification_channels(
    const NotificationSettings& settings);

// Builds and starts the dispatcher when a channel is set.
void start_node_notifications(const NotificationSettings& settings,
                              const std::optional<std::filesystem::path>& state_folder);

// Stops its worker (a send under way ends within its time-outs); the dispatcher stays
// readable by the dashboard's last requests.
void stop_node_notifications();

// The dispatcher, or nullptr when no channel is set; the caller's reference keeps it alive.
std::shared_ptr<NotificationDispatcher> node_notifications();

}  // namespace tunnel_client

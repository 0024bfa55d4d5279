/*
 * Owns the process-wide dispatcher pointer and builds what it needs: channels, certificate target,
 * record path and node identity. Starting takes out and stops any earlier dispatcher, then builds,
 * starts and publishes the new one. Stopping leaves the pointer in place, and readers get a shared
 * reference copied under dispatcher_lock.
 */
#include "notifications/node_notifications.hpp"

#include <memory>
#include <mutex>

#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "notifications/email_channel.hpp"
#include "notifications/webhook_channel.hpp"
#include "support/clock.hpp"
#include "support/host.hpp"
#include "support/platform_trust.hpp"

namespace tunnel_client {

namespace {

// Read by the agent and the dashboard's workers while the main thread may replace it (tests
// start it again): each reader holds its own reference.
std::mutex dispatcher_lock;
std::shared_ptr<NotificationDispatcher> dispatcher;

// The swap leaves the old dispatcher in the parameter, which is returned. The caller therefore
// stops or releases it after dispatcher_lock is free, and joining its worker does not block
// readers.
std::shared_ptr<NotificationDispatcher> exchange_dispatcher(
    std::shared_ptr<NotificationDispatcher> replacement) {
    std::lock_guard<std::mutex> guard(dispatcher_lock);
    dispatcher.swap(replacement);
    return replacement;
}

support::http::VerifyTarget verify_target(const NotificationSettings& settings) {
    if (!settings.ca_bundle.empty()) {
        return support::http::VerifyTarget{std::filesystem::path(settings.ca_bundle)};
    }
    return support::_requests_verify_target();
}

// Passed to the dispatcher as a callback and run again for each round and each test, so a changed
// server_name shows without a restart. A failed load, a missing name and an empty name all lead to
// the host name.
NodeIdentity current_identity() {
    NodeIdentity identity;
    try {
        const auto config = load_node_config();
        if (const auto* name = support::member(config, "server_name"); !support::is_empty(name)) {
            identity.name = support::as_text(*name);
        }
    } catch (const std::exception&) {
        // The host name stands in.
    }
    if (identity.name.empty()) {
        identity.name = support::host::host_name();
    }
    identity.version = settings().SOFTWARE_VERSION;
    return identity;
}

}  // namespace

std::vector<std::unique_ptr<NotificationChannel>> notification_channels(
    const NotificationSettings& settings) {
    std::vector<std::unique_ptr<NotificationChannel>> channels;
    if (settings.has_webhook()) {
        channels.push_back(std::make_unique<WebhookChannel>(
            settings.webhook_url, settings.webhook_token, verify_target(settings)));
    }
    if (settings.has_email()) {
        channels.push_back(std::make_unique<EmailChannel>(settings, verify_target(settings)));
    }
    return channels;
}

void start_node_notifications(const NotificationSettings& settings,
                              const std::optional<std::filesystem::path>& state_folder) {
    // A second call (tests) replaces the first dispatcher; no channel leaves none.
    if (const auto previous = exchange_dispatcher(nullptr)) {
        previous->stop();
    }
    // Built only after the previous worker was joined, so the new dispatcher reads the record file
    // once the old worker has finished writing it.
    auto channels = notification_channels(settings);
    if (channels.empty()) {
        return;
    }
    NotificationTiming timing;
    // Only the grace period comes from the settings; the other timings keep the defaults of
    // NotificationTiming.
    timing.grace_seconds = static_cast<double>(settings.grace_seconds);
    auto started = std::make_shared<NotificationDispatcher>(
        std::move(channels),
        state_folder ? *state_folder / "notifications.json" : std::filesystem::path(), timing,
        support::unix_now, current_identity);
    // Started before it is published, so readers never get a dispatcher that has yet to start.
    started->start();
    (void)exchange_dispatcher(std::move(started));
}

void stop_node_notifications() {
    // Works on its own reference: dispatcher_lock is already released while stop waits for the
    // worker, so other threads can still read the dispatcher.
    if (const auto current = node_notifications()) {
        current->stop();
    }
}

std::shared_ptr<NotificationDispatcher> node_notifications() {
    std::lock_guard<std::mutex> guard(dispatcher_lock);
    return dispatcher;
}

}  // namespace tunnel_client

// The owner's notification channels, read once at start-up from the QUARVIX_NOTIFY_ variables
// of the service's environment file (owner-only: it holds the channels' secrets).
//
// Two channels, each optional:
//   webhook  QUARVIX_NOTIFY_WEBHOOK_URL (https only) and QUARVIX_NOTIFY_WEBHOOK_TOKEN (an
//            optional bearer token);
//   e-mail   QUARVIX_NOTIFY_SMTP_URL (smtps://host[:port], implicit TLS, or smtp://host[:port],
//            which must then offer STARTTLS), QUARVIX_NOTIFY_SMTP_USER and
//            QUARVIX_NOTIFY_SMTP_PASSWORD (both or neither), QUARVIX_NOTIFY_EMAIL_FROM and
//            QUARVIX_NOTIFY_EMAIL_TO (comma-separated).
// QUARVIX_NOTIFY_CA_BUNDLE names a PEM file of CA certificates for both channels (a receiver
// under the owner's own CA); unset, the platform's verification target applies.
// QUARVIX_NOTIFY_GRACE_SECONDS is how long an alert must stay before it is sent (300).
//
// A malformed value is a SettingsError whose message names the variable and why, never the
// value of a secret nor a URL's user information or query.
//
// Thread-safety: pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tunnel_client {

struct NotificationSettings {
    std::string webhook_url;    // empty: no webhook
    std::string webhook_token;  // empty: no Authorization header
    std::string smtp_url;       // empty: no e-mail
    std::string smtp_user;
    std::string smtp_password;
    std::string email_from;
    std::vector<std::string> email_to;
    std::string ca_bundle;  // empty: the platform's verification target
    long long grace_seconds = 300;

    bool has_webhook() const { return !webhook_url.empty(); }
    bool has_email() const { return !smtp_url.empty(); }
    bool operator==(const NotificationSettings&) const = default;
};

// Reads the QUARVIX_NOTIFY_ variables; throws SettingsError (node_state/settings.hpp).
NotificationSettings read_notification_settings(
    const std::function<std::optional<std::string>(const std::string&)>& environment);

}  // namespace tunnel_client

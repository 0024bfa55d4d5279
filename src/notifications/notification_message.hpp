// What one notification says: an alert that appeared, a daily reminder that it stays, its
// clearing, or the owner's test; and the two forms it takes on the wire: the webhook's small
// JSON document and the e-mail's French subject and body.
//
// Thread-safety: pure.
#pragma once

#include <optional>
#include <string>

#include "support/json_values.hpp"

namespace tunnel_client {

// The wire values of `kind`.
inline constexpr const char* NOTIFICATION_ALERT = "alerte";
inline constexpr const char* NOTIFICATION_REMINDER = "rappel";
inline constexpr const char* NOTIFICATION_CLEARED = "resolue";
inline constexpr const char* NOTIFICATION_TEST = "test";

struct NotificationMessage {
    std::string kind;       // one of the four above
    std::string alert;      // the alert's key (owner_alerts.hpp), "test" for a test
    std::string level;      // "danger", "warning", or "info" for a clearing or a test
    std::string title;
    std::string text;
    std::string fix;              // what the owner can do; empty for a clearing or a test
    std::optional<double> since;  // seconds since the epoch, when known
    std::string node_name;
    std::string version;

    bool operator==(const NotificationMessage&) const = default;
};

// {"type", "alerte", "niveau", "titre", "texte", "que_faire", "depuis", "noeud", "version"}:
// `depuis` in UTC ISO 8601, or null.
support::Json webhook_document(const NotificationMessage& message);

// "[Quarvix] Alerte : ..." and the like; one line, no control character.
std::string email_subject(const NotificationMessage& message);

// The French text of the mail (LF line ends).
std::string email_body(const NotificationMessage& message);

}  // namespace tunnel_client

// The e-mail channel: one French mail per message (email_subject, email_body) to the owner's
// recipients, through their SMTP server over verified TLS (implicit, or STARTTLS demanded),
// with their login when given (support/smtp_client.hpp). The message is UTF-8 text in Base64,
// its subject an RFC 2047 encoded word, so that no value of an alert can shape a header.
//
// Thread-safety: see notification_channel.hpp.
#pragma once

#include <string>
#include <vector>

#include "node_state/notification_settings.hpp"
#include "notifications/notification_channel.hpp"
#include "support/http_client.hpp"

namespace tunnel_client {

class EmailChannel final : public NotificationChannel {
  public:
    EmailChannel(const NotificationSettings& settings, support::http::VerifyTarget verify);
    std::string key() const override { return "email"; }
    std::string description() const override;
    void send(const NotificationMessage& message) const override;
    std::vector<std::string> secrets() const override { return {password_}; }

  private:
    std::string url_;
    std::string user_;
    std::string password_;
    std::string from_;
    std::vector<std::string> to_;
    support::http::VerifyTarget verify_;
};

// The whole mail as sent (headers, blank line, Base64 body; CRLF line ends), dated `now`.
std::string email_text(const NotificationMessage& message, const std::string& from,
                       const std::vector<std::string>& to, double now);

}  // namespace tunnel_client

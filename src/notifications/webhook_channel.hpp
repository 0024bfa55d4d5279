// The webhook channel: an HTTPS POST of the message's JSON document (webhook_document), with
// "Authorization: Bearer {token}" when a token is set, to an address the owner chose (a chat
// service, an ntfy-style relay, a receiver of their own). Certificates are verified against
// the given target; redirects stay on https and never carry the token to another host. Any
// status of 300 or more is a failure. Time-outs: 10 s to connect, 15 s for each wait.
//
// Thread-safety: see notification_channel.hpp.
#pragma once

#include "notifications/notification_channel.hpp"
#include "support/http_client.hpp"

namespace tunnel_client {

class WebhookChannel final : public NotificationChannel {
  public:
    WebhookChannel(std::string url, std::string token, support::http::VerifyTarget verify);
    std::string key() const override { return "webhook"; }
    std::string description() const override;
    void send(const NotificationMessage& message) const override;
    std::vector<std::string> secrets() const override { return {token_}; }

  private:
    std::string url_;
    std::string token_;
    support::http::VerifyTarget verify_;
};

}  // namespace tunnel_client

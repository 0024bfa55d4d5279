// One way of reaching the owner (a webhook, e-mail). A channel sends one message at a time
// within bounded time-outs and throws on failure; the error's text never holds a secret (a
// token, a password, a URL's user information or query). Channels keep no state between
// sends: the dispatcher decides what is sent when (notification_dispatcher.hpp).
//
// Thread-safety: `send` may run from several threads at once.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "notifications/notification_message.hpp"

namespace tunnel_client {

class NotificationChannel {
  public:
    virtual ~NotificationChannel() = default;
    // "webhook" or "email": the key of the channel's records and of /metrics.
    virtual std::string key() const = 0;
    // What the page shows of it, without any secret.
    virtual std::string description() const = 0;
    virtual void send(const NotificationMessage& message) const = 0;
    // The secrets it holds, which the dispatcher scrubs from any text it keeps or shows.
    virtual std::vector<std::string> secrets() const = 0;
};

}  // namespace tunnel_client

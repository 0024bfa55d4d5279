/*
 * Delivers a notification as one HTTPS POST and reports the result by returning or throwing. The
 * address, token and verification target are set at construction and only read afterwards, so each
 * send builds its own request from them.
 */
#include "notifications/webhook_channel.hpp"

#include <stdexcept>

namespace tunnel_client {

WebhookChannel::WebhookChannel(std::string url, std::string token,
                               support::http::VerifyTarget verify)
    : url_(std::move(url)), token_(std::move(token)), verify_(std::move(verify)) {}

std::string WebhookChannel::description() const {
    // Tells whether a token is set without showing it.
    return "Webhook " + support::http::url_for_messages(url_) +
           (token_.empty() ? "" : " (avec jeton)");
}

void WebhookChannel::send(const NotificationMessage& message) const {
    support::http::Request request;
    request.method = "POST";
    request.url = url_;
    request.json_body = webhook_document(message);
    request.https_only = true;
    request.verify = verify_;
    request.connect_timeout = std::chrono::milliseconds(10000);
    request.read_timeout = std::chrono::milliseconds(15000);
    request.max_body_bytes = 64 * 1024;
    if (!token_.empty()) {
        request.headers["Authorization"] = "Bearer " + token_;
    }
    // HttpError texts name the URL without its query or user information.
    const auto response = support::http::send(request);
    // 299 still counts as delivered, while 300 throws, so a redirect status that reaches this
    // point is a failure. The text uses the shortened URL because it may be kept or shown.
    if (response.status >= 300) {
        throw std::runtime_error("Réponse HTTP " + std::to_string(response.status) + " de " +
                                 support::http::url_for_messages(url_));
    }
}

}  // namespace tunnel_client

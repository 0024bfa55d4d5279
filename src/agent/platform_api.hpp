// The one path by which the node talks to the platform API (`_request`), and the rule that
// decides how the platform's TLS certificate is verified (`_requests_verify_target`).
//
// `_request` forms the URL from the configuration's `api_base_url`, presents the node's own
// server token (or the bootstrap token until it has one), and when the platform refuses the
// server token with 401 retries exactly once with the bootstrap token, so that the node can be
// provisioned again. It never interprets the response: callers check the status and read the
// body themselves. Tokens never reach the journal or an error text.
//
// Thread-safety: `_request` keeps no state; it may run from any number of threads at once and
// holds no lock while it talks to the network.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/json_values.hpp"
#include "support/platform_trust.hpp"

namespace tunnel_client {

// The error raised before any network activity when there is no base URL or no token.
inline constexpr std::string_view MISSING_BOOTSTRAP_MESSAGE =
    "Liaison initiale a l'API indisponible. Le logiciel serveur doit etre publie avec un jeton "
    "embarque ou recevoir QUARVIX_SERVER_BOOTSTRAP_TOKEN au demarrage.";

class PlatformLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Caller's options, passed to the HTTP client unchanged.
struct RequestOptions {
    support::http::QueryParams params;
    std::optional<support::Json> json;
    std::optional<support::http::FilePart> file;
    support::http::Headers headers;
    // When set, a success body is handed to the sink in pieces instead of being kept.
    support::http::BodySink sink;
};

// How the platform's certificate is verified (support/platform_trust.hpp).
using support::_requests_verify_target;

class PlatformApi {
public:
    // The time-out bounds the connection set-up and each wait for data (20 s in service;
    // tests shorten it).
    explicit PlatformApi(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    support::http::Response _request(const support::Json& config, std::string_view method,
                                     std::string_view path,
                                     const RequestOptions& options = {}) const;

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace tunnel_client

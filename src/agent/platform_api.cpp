#include "agent/platform_api.hpp"

#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/alert_causes.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace http = support::http;

PlatformApi::PlatformApi(std::chrono::milliseconds timeout) : timeout_(timeout) {}

namespace {

http::Headers with_bearer(const http::Headers& caller_headers, const std::string& token) {
    http::Headers headers;
    // A caller's Authorization header is replaced whatever the case of its name.
    for (const auto& [name, value] : caller_headers) {
        if (support::to_upper_ascii(name) != "AUTHORIZATION") {
            headers[name] = value;
        }
    }
    headers["Authorization"] = "Bearer " + token;
    return headers;
}

// What the owner's alerts learn from every answer: whether the platform refused the token,
// and how far this machine's clock is from the platform's. The clock is judged only on answers
// whose body was small enough to be kept: a streamed blob may take minutes to arrive after its
// `Date` was written, which would read as a clock running ahead.
void note_final_answer(const http::Response& response, bool streamed) {
    const auto date = response.headers.find("date");
    const bool dated = !streamed && date != response.headers.end();
    note_platform_answer(response.status,
                         dated ? std::optional<std::string>(date->second) : std::nullopt,
                         support::unix_now());
}

}  // namespace

http::Response PlatformApi::_request(const support::Json& config, std::string_view method,
                                     std::string_view path, const RequestOptions& options) const {
    std::string base_url = support::as_text(support::member(config, "api_base_url"));
    if (base_url.empty()) {
        base_url = settings().DEFAULT_API_BASE_URL;
    }
    base_url = support::strip_trailing(base_url, '/');

    const std::string server_token =
        support::trim(support::as_text(support::member(load_server_credentials(), "server_token")));
    const std::string& bootstrap_token = settings().DEFAULT_BOOTSTRAP_SERVER_TOKEN;
    const std::string& token = server_token.empty() ? bootstrap_token : server_token;
    if (base_url.empty() || token.empty()) {
        throw PlatformLinkError(std::string(MISSING_BOOTSTRAP_MESSAGE));
    }

    http::Request request;
    request.method = std::string(method);
    request.url = base_url + std::string(path);
    request.query = options.params;
    request.json_body = options.json;
    request.file_part = options.file;
    request.headers = with_bearer(options.headers, token);
    request.connect_timeout = timeout_;
    request.read_timeout = timeout_;
    request.verify = _requests_verify_target();

    http::Response response = http::send(request, options.sink);

    const bool may_retry = response.status == 401 && !server_token.empty() &&
                           !bootstrap_token.empty() &&
                           !support::constant_time_equals(server_token, bootstrap_token);
    if (!may_retry) {
        note_final_answer(response, static_cast<bool>(options.sink));
        return response;
    }
    append_log(
        "Jeton serveur refuse. Nouvelle tentative avec le jeton de liaison initiale pour "
        "re-synchroniser ce noeud.",
        "WARNING", "SECURITY");
    request.headers = with_bearer(options.headers, bootstrap_token);
    // The first response is released before the second attempt; its body is never used.
    response = http::Response{};
    response = http::send(request, options.sink);
    note_final_answer(response, static_cast<bool>(options.sink));
    return response;
}

}  // namespace tunnel_client

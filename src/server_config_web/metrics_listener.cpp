/*
 * Serves the node's metrics page over HTTP, or over HTTPS when a certificate or key file is set,
 * to callers that present the configured token. Construction does everything that can be refused:
 * it checks the settings, builds the server, registers the handlers and binds the port, throwing
 * on failure before a thread exists. start() then runs the accept loop on a thread of its own,
 * stop() closes the listening socket to end it, and the destructor does both the stop and the
 * join. Each request passes the token, path and method checks before the route renders the agent's
 * current values. The handlers share one Impl by raw pointer, so it must outlive the serving
 * thread.
 */
#include "server_config_web/metrics_listener.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "node_state/settings.hpp"
#include "server_config_web/guarded_server.hpp"
#include "server_config_web/metrics_page.hpp"
#include "server_config_web/metrics_tls_files.hpp"
#include "support/crypto.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace server_config_web {

namespace {

constexpr const char* kMetricsPath = "/metrics";
// Two workers and 16 connections waiting for them: a Prometheus or two scrape it. A caller must
// send its request whole (the TLS handshake included) within 10 s, each wait 5 s at most; a
// scrape carries no body, so anything larger than 1 KiB is refused before it is read whole.
// The token is read with the request's head, so that head is all a caller without it can
// make the listener read.
constexpr ListenerLimits kMetricsLimits{2, 16, std::chrono::seconds(10), std::chrono::seconds(5),
                                        1024};

using PlainServer = GuardedServer<httplib::Server>;
using TlsServer = GuardedServer<httplib::SSLServer>;

std::string host_in_address(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string listen_error_text(const std::string& where, int error_number) {
    std::string text =
        "L'écoute des métriques (QUARVIX_METRICS_LISTEN) ne peut pas démarrer sur " + where;
    switch (error_number) {
        case EADDRINUSE:
            return text + " : ce port est déjà utilisé par un autre programme.";
        case EADDRNOTAVAIL:
            return text + " : cette adresse n'est pas une adresse de cette machine.";
        case EACCES:
            return text +
                   " : un port inférieur à 1024 demande des droits que le nœud n'a pas ; "
                   "choisissez un port plus haut.";
        // The caller clears errno before binding, so 0 means that the failure left no system
        // reason to report.
        case 0:
            return text + ".";
        default:
            return text + " : " + std::strerror(error_number) + ".";
    }
}

// "Bearer {token}", the scheme in any case, one or more spaces after it.
std::string bearer_token_of(const httplib::Request& request) {
    const std::string value = request.get_header_value("Authorization");
    constexpr std::string_view kScheme = "bearer";
    // The header must be longer than the 6 letters of the scheme and have a space right after
    // them: "Bearer" alone and "Bearerabc" both give an empty token.
    if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ') {
        return "";
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        // kScheme is in lower case, so only the header's side is folded. The cast matters because
        // std::tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) {
            return "";
        }
    }
    // The search starts at index 6, the first space: for "Bearer   abc" it finds index 9 and
    // returns "abc". A header with only spaces after the scheme gives an empty token.
    const std::size_t start = value.find_first_not_of(' ', kScheme.size());
    return start == std::string::npos ? "" : value.substr(start);
}

void answer_text(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

MetricsListenerSettings metrics_listener_settings(const tunnel_client::Settings& settings) {
    return MetricsListenerSettings{settings.METRICS_LISTEN_HOST, settings.METRICS_LISTEN_PORT,
                                   settings.METRICS_TOKEN, settings.METRICS_TLS_CERT,
                                   settings.METRICS_TLS_KEY};
}

// Held by unique_ptr, so its address stays fixed while the handlers and the serving thread use it.
// The agent is held by reference and must outlive the listener.
struct MetricsListener::Impl {
    tunnel_client::TunnelClient& agent;
    // The token's digest: comparing digests of equal length in constant time tells a caller
    // nothing of the token, not even its length.
    const std::string token_digest;
    std::unique_ptr<httplib::Server> http;
    // Keeps the call to the concrete server's close_listener, which the httplib::Server base type
    // of `http` does not offer. It is valid only as long as `http` owns that server.
    std::function<void()> close_listener;
    std::string scheme;
    std::string host;
    int port = 0;
    std::thread serving;

    Impl(tunnel_client::TunnelClient& client, const std::string& token)
        : agent(client), token_digest(support::crypto::sha256_hex(token)) {}

    bool authorised(const httplib::Request& request) const {
        // A missing or malformed header arrives here as an empty string; it is hashed and compared
        // like any other, then refused by the final test.
        const std::string presented = bearer_token_of(request);
        return support::crypto::equal_constant_time(support::crypto::sha256_hex(presented),
                                                    token_digest) &&
               !presented.empty();
    }

    // Runs before any route: the token first, so that nothing about the server shows to a
    // caller without it; then only GET (or HEAD) /metrics goes on.
    bool refused(const httplib::Request& request, httplib::Response& response) const {
        // The order decides the answer: without the token, any path gets 401; with it, POST on
        // another path gets 404 and POST on /metrics gets 405.
        if (!authorised(request)) {
            response.set_header("WWW-Authenticate", "Bearer realm=\"quarvix-metrics\"");
            answer_text(response, 401, "Jeton requis.");
        } else if (request.path != kMetricsPath) {
            answer_text(response, 404, "Introuvable : seul /metrics est servi ici.");
        } else if (request.method != "GET" && request.method != "HEAD") {
            response.set_header("Allow", "GET, HEAD");
            answer_text(response, 405, "Méthode non permise.");
        } else {
            return false;
        }
        // The unread body of a refused request would spoil the connection's next request.
        response.set_header("Connection", "close");
        return true;
    }
};

MetricsListener::MetricsListener(tunnel_client::TunnelClient& agent,
                                 const MetricsListenerSettings& settings)
    : impl_(std::make_unique<Impl>(agent, settings.token)) {
    if (settings.token.empty()) {
        throw tunnel_client::SettingsError(
            "Valeur invalide pour QUARVIX_METRICS_TOKEN: un jeton est requis.");
    }
    // One file name is enough to choose TLS, so a certificate set without its key, or the reverse,
    // goes to the file check instead of being served as plain HTTP.
    const bool tls = !settings.tls_certificate_file.empty() || !settings.tls_key_file.empty();
    if (tls) {
        check_metrics_tls_files(settings.tls_certificate_file, settings.tls_key_file);
        auto server = std::make_unique<TlsServer>(kMetricsLimits,
                                                  settings.tls_certificate_file.c_str(),
                                                  settings.tls_key_file.c_str());
        if (!server->is_valid()) {
            throw tunnel_client::SettingsError(
                "Valeur invalide pour QUARVIX_METRICS_TLS_CERT: TLS ne peut pas démarrer avec " +
                settings.tls_certificate_file + " et " + settings.tls_key_file + ".");
        }
        // Taken before the move: ownership passes to `http`, but the server object stays at the
        // same address.
        TlsServer* raw = server.get();
        impl_->close_listener = [raw] { raw->close_listener(); };
        impl_->http = std::move(server);
        impl_->scheme = "https";
    } else {
        auto server = std::make_unique<PlainServer>(kMetricsLimits);
        PlainServer* raw = server.get();
        impl_->close_listener = [raw] { raw->close_listener(); };
        impl_->http = std::move(server);
        impl_->scheme = "http";
    }
    impl_->host = settings.host;

    httplib::Server& http = *impl_->http;
    // Must precede the bind below, since httplib applies these options when it creates the
    // listening socket.
    http.set_socket_options(exclusive_port_options);
    http.set_tcp_nodelay(true);
    Impl* impl = impl_.get();
    http.set_pre_routing_handler(
        [impl](const httplib::Request& request, httplib::Response& response) {
            return impl->refused(request, response) ? httplib::Server::HandlerResponse::Handled
                                                    : httplib::Server::HandlerResponse::Unhandled;
        });
    // httplib also answers HEAD through the GET route. The deadline is lifted because the request
    // has been read by now, and collecting the values may take its time. unhurried() is static and
    // serves the TLS server just as well.
    http.Get(kMetricsPath, PlainServer::unhurried([impl](const httplib::Request&,
                                                         httplib::Response& response) {
                 response.set_content(render_metrics(collect_metrics_values(impl->agent)),
                                      METRICS_CONTENT_TYPE);
             }));
    // The caller gets a fixed text, so nothing of the exception's own message leaves the node.
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            answer_text(response, 500, "Erreur interne.");
        });

    const std::string where = host_in_address(settings.host) + ":" + std::to_string(settings.port);
    // Without this, a bind failure that sets no errno would be explained by an older, unrelated
    // error.
    errno = 0;
    // Port 0 lets the system choose; the chosen port is kept so that port() and address() give the
    // real one.
    if (settings.port == 0) {
        impl_->port = http.bind_to_any_port(settings.host);
        if (impl_->port <= 0) {
            throw MetricsListenError(listen_error_text(where, errno));
        }
    } else {
        if (!http.bind_to_port(settings.host, settings.port)) {
            throw MetricsListenError(listen_error_text(where, errno));
        }
        impl_->port = settings.port;
    }
}

// The socket must be closed before the join, or the join would wait on an accept loop that has no
// reason to end. The join must come before impl_ is destroyed, as the thread still uses it.
MetricsListener::~MetricsListener() {
    stop();
    if (impl_->serving.joinable()) {
        impl_->serving.join();
    }
}

int MetricsListener::port() const {
    return impl_->port;
}

std::string MetricsListener::address() const {
    return impl_->scheme + "://" + host_in_address(impl_->host) + ":" +
           std::to_string(impl_->port) + kMetricsPath;
}

void MetricsListener::start() {
    // A second call does nothing while the thread is joinable. It stays joinable until the
    // destructor joins it, even once its loop has ended, so a stopped listener does not start
    // again.
    if (!impl_->serving.joinable()) {
        impl_->serving = std::thread([impl = impl_.get()] { impl->http->listen_after_bind(); });
    }
}

// Returns without waiting for the serving thread. Repeated calls are harmless, as the first one
// takes the socket away, and a stop before start() makes the later loop end at once.
void MetricsListener::stop() {
    impl_->close_listener();
}

}  // namespace server_config_web

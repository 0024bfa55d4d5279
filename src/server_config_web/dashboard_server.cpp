#include "server_config_web/dashboard_server.hpp"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "owner_insight/history_store.hpp"
#include "server_config_web/actions.hpp"
#include "server_config_web/browser_launch.hpp"
#include "server_config_web/guarded_server.hpp"
#include "server_config_web/history_charts.hpp"
#include "server_config_web/metrics_page.hpp"
#include "server_config_web/page_request.hpp"
#include "server_config_web/page_view.hpp"
#include "server_config_web/request_fields.hpp"
#include "server_config_web/request_guard.hpp"
#include "server_config_web/stop_signals.hpp"
#include "server_config_web/stylesheet.hpp"
#include "support/clock.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace server_config_web {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kBrowserDelay = std::chrono::milliseconds(900);

// What the dashboard may hold: its workers, 32 connections waiting for one (a browser opens a
// few at a time), 10 s to send a request whole, 5 s for each wait; forms carry a few short
// fields, so anything larger than 64 KiB is refused (413) before it is read whole.
constexpr ListenerLimits kDashboardLimits{WORKER_THREADS, 32, std::chrono::seconds(10),
                                          std::chrono::seconds(5), 64 * 1024};

using LoopbackHttpServer = GuardedServer<httplib::Server>;

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    return request.get_header_value(name);
}

void refuse(httplib::Response& response, Refusal refusal) {
    response.status = refusal_status(refusal);
    response.set_content(refusal_text(refusal), "text/plain; charset=utf-8");
    // The body of a refused request is left unread, so the connection cannot carry another
    // request cleanly: the client is asked to close it. (A client that goes on anyway gains
    // nothing: every request on a connection is checked again, and its account is the same.)
    response.set_header("Connection", "close");
}

// The accounts of QUARVIX_DASHBOARD_USERS that name nobody are told once, at start.
DashboardAccounts allowed_accounts() {
    DashboardAccounts accounts = dashboard_accounts(tunnel_client::settings().DASHBOARD_USERS);
    for (const auto& unknown : accounts.unknown) {
        tunnel_client::append_log(
            "QUARVIX_DASHBOARD_USERS nomme un compte inconnu de cette "
            "machine, ignoré : " +
                unknown + ".",
            "WARNING", "SECURITY");
    }
    return accounts;
}

// The account the connection this worker serves was admitted with. A worker serves one
// connection at a time, right after its admission, so each request on it is held to that
// account without asking the system again (which, on Windows, walks the process list).
struct AdmittedAccount {
    bool asked = false;
    std::optional<AccountId> account;
};
thread_local AdmittedAccount admitted_account;

std::string listen_error_text(int port, int error_number) {
    const std::string where = std::string(kLoopback) + ":" + std::to_string(port);
    if (error_number == EADDRINUSE) {
        return "Le port " + std::to_string(port) + " est déjà utilisé sur " + kLoopback +
               " : le panneau local ne peut pas démarrer. Un autre quarvix-server tourne "
               "peut-être déjà sur cette machine.";
    }
    std::string text = "Le panneau local ne peut pas écouter sur " + where;
    if (error_number != 0) {
        text += std::string(" : ") + std::strerror(error_number);
    }
    return text + ".";
}

}  // namespace

struct DashboardServer::Impl {
    tunnel_client::TunnelClient& agent;
    const DashboardAccounts accounts;
    LoopbackHttpServer http;
    int port = 0;

    explicit Impl(tunnel_client::TunnelClient& client)
        : agent(client), accounts(allowed_accounts()), http(kDashboardLimits) {}

    // Before a byte of the connection is read: an account that may not use the dashboard gets
    // its refusal and nothing else, so it never holds a worker waiting for its request.
    std::optional<std::string> refused_connection(socket_t sock) const {
        const auto endpoints = connection_endpoints(sock);
        const auto account = endpoints ? connection_account(endpoints->caller, endpoints->listener)
                                       : std::nullopt;
        admitted_account = AdmittedAccount{true, account};
        if (const auto refusal = account_refusal(account, accounts)) {
            return raw_refusal_answer(*refusal);
        }
        return std::nullopt;
    }

    bool refused(const httplib::Request& request, httplib::Response& response) const {
        const std::string host = request.get_header_value("Host");
        const RequestFacts facts{request.method, host, header(request, "Origin"),
                                 header(request, "Referer"), header(request, "Content-Type")};
        const auto refusal = refusal_of(facts, port, accounts, [&request] {
            if (admitted_account.asked) {
                return admitted_account.account;
            }
            return connection_account({request.remote_addr, request.remote_port},
                                      {request.local_addr, request.local_port});
        });
        if (refusal) {
            refuse(response, *refusal);
            return true;
        }
        return false;
    }

    // GET "/": the page.
    void show_page(const httplib::Request& request, httplib::Response& response) {
        PageQuery query{query_parameter(request, "flash"), query_parameter(request, "tab"),
                        query_parameter(request, "range")};
        response.set_content(render_page(collect_page_values(agent, query)),
                             "text/html; charset=utf-8");
    }

    // GET "/historique.csv": the history of the period `range` names, as a download.
    void send_history_csv(const httplib::Request& request, httplib::Response& response) {
        const std::string range = history_range_of(query_parameter(request, "range"));
        response.set_header("Content-Disposition",
                            "attachment; filename=\"" + history_csv_file_name(range) + "\"");
        response.set_content(history_csv(history_points(tunnel_client::node_history().rings(),
                                                        range, support::unix_now())),
                             "text/csv; charset=utf-8");
    }

    // POST "/": one action, then back to the page with its outcome.
    void take_action(const httplib::Request& request, httplib::Response& response) {
        // Whatever the action changed, the page that follows measures afresh, even when the
        // action failed half-way.
        struct ForgetSnapshotAfterwards {
            ~ForgetSnapshotAfterwards() { forget_recent_snapshot(); }
        } forget_afterwards;
        const ActionOutcome outcome = perform_action(agent, form_fields(request));
        response.set_redirect(redirect_location(outcome), 302);
    }
};

DashboardServer::DashboardServer(tunnel_client::TunnelClient& agent, int port)
    : impl_(std::make_unique<Impl>(agent)) {
    auto& http = impl_->http;
    http.set_socket_options(exclusive_port_options);
    // Answers go out in several writes; without this, delayed acknowledgements stall each
    // kept-alive request for tens of milliseconds.
    http.set_tcp_nodelay(true);

    httplib::Headers headers;
    for (auto& [name, value] : security_headers()) {
        headers.emplace(std::move(name), std::move(value));
    }
    http.set_default_headers(std::move(headers));

    Impl* impl = impl_.get();
    http.set_admission([impl](socket_t sock) { return impl->refused_connection(sock); });
    http.set_pre_routing_handler(
        [impl](const httplib::Request& request, httplib::Response& response) {
            return impl->refused(request, response) ? httplib::Server::HandlerResponse::Handled
                                                    : httplib::Server::HandlerResponse::Unhandled;
        });
    const auto unhurried = LoopbackHttpServer::unhurried;
    http.Get("/", unhurried([impl](const httplib::Request& request, httplib::Response& response) {
        impl->show_page(request, response);
    }));
    // The page's stylesheet, compiled in: the page needs nothing from another origin.
    http.Get(STYLESHEET_URL,
             unhurried([](const httplib::Request& request, httplib::Response& response) {
                 answer_stylesheet(header(request, "If-None-Match"), response);
             }));
    http.Get(HISTORY_CSV_PATH,
             unhurried([impl](const httplib::Request& request, httplib::Response& response) {
                 impl->send_history_csv(request, response);
             }));
    http.Post("/", unhurried([impl](const httplib::Request& request, httplib::Response& response) {
        impl->take_action(request, response);
    }));
    // The node's figures for a scraper, under the same guard as the page.
    http.Get("/metrics", unhurried([impl](const httplib::Request&, httplib::Response& response) {
        response.set_content(render_metrics(collect_metrics_values(impl->agent)),
                             METRICS_CONTENT_TYPE);
    }));
    // The generic error answer; the error's text stays out of the answer.
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            response.status = 500;
            response.set_content("Erreur interne du panneau local.", "text/plain; charset=utf-8");
        });

    errno = 0;
    if (port == 0) {
        impl_->port = http.bind_to_any_port(kLoopback);
        if (impl_->port <= 0) {
            throw DashboardListenError(listen_error_text(0, errno));
        }
    } else {
        if (!http.bind_to_port(kLoopback, port)) {
            throw DashboardListenError(listen_error_text(port, errno));
        }
        impl_->port = port;
    }
}

DashboardServer::~DashboardServer() {
    stop();
}

int DashboardServer::port() const {
    return impl_->port;
}

std::string DashboardServer::address() const {
    return "http://" + std::string(kLoopback) + ":" + std::to_string(impl_->port) + "/";
}

void DashboardServer::serve() {
    impl_->http.listen_after_bind();
}

void DashboardServer::stop() {
    impl_->http.close_listener();
}

void run_server(tunnel_client::TunnelClient& agent, int port,
                const std::function<void()>& on_listening) {
    DashboardServer server(agent, port);
    StopSignals stop_signals([&server] { server.stop(); });
    std::cout << "Panneau local : " << server.address() << std::endl;
    if (on_listening) {
        on_listening();
    }
    schedule_dashboard_opening(server.address(), kBrowserDelay);
    server.serve();
}

}  // namespace server_config_web

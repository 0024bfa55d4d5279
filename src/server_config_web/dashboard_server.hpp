// The local dashboard's HTTP server: route "/" on the loopback interface, GET for the page and
// POST for the owner's actions, each POST answered by a 302 to "/?ok=...&level=...&tab=...";
// and GET "/historique.csv", the node's history as a CSV download (history_charts.hpp).
// Requests are served by a pool of 8 worker threads. Before any handler runs, request_guard.hpp
// decides: requests that do not name the dashboard as their Host, that come from an account
// other than the node's own, the administrator and those of QUARVIX_DASHBOARD_USERS (read
// when the server is built; names of no account are journalled once and ignored), and POSTs
// sent from another site are refused with 403; a POST whose body is not an urlencoded form
// with 415. A refused request changes nothing.
//
// The listening socket is bound when the object is built, so a port that is taken shows at
// once, before anything else is started. Port 0 picks a free port (tests); the node uses 5040.
//
// run_server is the node's way in: it binds 127.0.0.1:{port}, prints the dashboard's address
// on standard output, tells its caller that the dashboard listens (the node's readiness for
// its service manager), schedules the opening of the dashboard in the default browser 0.9 s
// later, and serves on the calling thread until SIGINT or SIGTERM stops it.
//
// Thread-safety: serve() blocks one thread; stop() may be called from any thread, before or
// during serve(). Request handlers run on the worker threads alongside the agent thread and
// share the agent object, the stores and the journal with it.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tunnel_client {
class TunnelClient;
}

namespace server_config_web {

inline constexpr int DEFAULT_PORT = 5040;
inline constexpr int WORKER_THREADS = 8;

// The dashboard cannot listen on its port (most often: the port is already in use). The
// message says so in words the owner can act on.
class DashboardListenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DashboardServer {
  public:
    // Binds 127.0.0.1:{port} (0: any free port). Throws DashboardListenError.
    DashboardServer(tunnel_client::TunnelClient& agent, int port);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // The bound port.
    int port() const;
    // "http://127.0.0.1:{port}/".
    std::string address() const;

    // Serves until stop(); returns at once when stop() came first.
    void serve();
    // Closes the listening socket and ends serve(); requests under way finish. Idempotent.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves the dashboard of `agent` on 127.0.0.1:{port} until SIGINT or SIGTERM; opens it in the
// default browser 0.9 s after the port is bound. `on_listening` (when given) runs once the port
// is bound, before serving begins. Throws DashboardListenError when the port cannot be bound
// (nothing is opened and `on_listening` does not run then).
void run_server(tunnel_client::TunnelClient& agent, int port = DEFAULT_PORT,
                const std::function<void()>& on_listening = {});

}  // namespace server_config_web

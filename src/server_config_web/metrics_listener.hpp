// The metrics listener: GET /metrics for a Prometheus on another machine or under another
// account, without opening the dashboard to the network. A server of its own (its own port,
// its own thread, two workers), off unless the owner sets QUARVIX_METRICS_LISTEN.
//
// It serves the same exposition as the dashboard's /metrics (metrics_page.hpp) and nothing
// else: every request must bear "Authorization: Bearer {token}", compared in constant time
// (401 with a Bearer challenge otherwise, whatever the path); then any path but /metrics gets
// 404 and any method but GET or HEAD 405. The caller's account is not asked: the token is the
// credential, since the scraper runs elsewhere. With the owner's certificate and key it speaks
// TLS only (the files are checked first, metrics_tls_files.hpp). The token is held as its
// SHA-256 only and never written anywhere.
//
// Thread-safety: built on the main thread before the agent starts; start() spawns the serving
// thread; stop() (and the destructor, which joins that thread) may be called from any thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace tunnel_client {
class TunnelClient;
struct Settings;
}  // namespace tunnel_client

namespace server_config_web {

// The listener cannot bind its address (in use, not an address of this machine, a port below
// 1024 without the right). The message says so in words the owner can act on.
class MetricsListenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MetricsListenerSettings {
    std::string host;  // a literal address of this machine ("0.0.0.0", "::", "192.168.1.20")
    int port = 0;      // 0: any free port (tests)
    std::string token;
    std::string tls_certificate_file;  // both empty: plain HTTP
    std::string tls_key_file;
};

// The listener's part of the node's settings.
MetricsListenerSettings metrics_listener_settings(const tunnel_client::Settings& settings);

class MetricsListener {
  public:
    // Checks the TLS files (tunnel_client::SettingsError) and binds the address
    // (MetricsListenError). Serves nothing before start().
    MetricsListener(tunnel_client::TunnelClient& agent, const MetricsListenerSettings& settings);
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    int port() const;
    // "http://HOST:PORT/metrics" or "https://...", IPv6 hosts in brackets.
    std::string address() const;

    void start();
    // Closes the listening socket and ends the serving thread; idempotent.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace server_config_web

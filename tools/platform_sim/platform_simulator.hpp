// The HTTPS face of the local platform simulator: a TLS server on the loopback interface, with
// a certificate from a CA generated at start, that records every request and answers it.
//
// How a request is answered, first rule that applies:
//   1. a scripted answer for its exact method and path: the oldest one-shot answer queued by
//      `script`, else the standing answer set by `script_always`. Scripted answers bypass the
//      token check, so a test can play a 401, a 500, a redirect or a stall at will. One with
//      `reset_after_request_bytes` acts before the body is read: it takes that much of the
//      body and resets the connection, so the client sees an upload cut part-way;
//   2. a path under /api/servers/ whose bearer token is refused answers 401 with a JSON body.
//      A token is accepted when it is not empty, not named by `refuse_token` (which wins over
//      everything else), and either named by `accept_token` or accepted by the model. The model
//      is shown a token accepted through `accept_token` alone as the bootstrap token, so such a
//      request is handled as one from a node the platform has not provisioned yet;
//   3. the platform model (`PlatformModel::handle`), which also serves /updates/<file> without a
//      token and answers 404 for paths it does not know.
// People and tests see the same routing; what differs between them is the model's options
// (e.g. `generate_tasks`) and `max_recorded_requests`.
//
// Every request is recorded before it is answered, in arrival order: method, path, decoded
// query, headers as received, body, multipart parts, bearer token and Host.
//
// Thread-safety: every public member may be called from any thread while the server runs;
// the requests are served by a pool of worker threads. `start` and `stop` are meant for the
// owning thread. `stop` (and the destructor) ends the server promptly: a scripted delay is
// cut short when the server stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform_model.hpp"
#include "sim_types.hpp"

namespace platform_sim {

struct PlatformSimulatorOptions {
    // Loopback address to listen on; the certificate names it, "localhost" and 127.0.0.1.
    std::string host = "127.0.0.1";
    // Further host names the certificate carries: a test that reaches the simulator through a
    // name its own resolver gives out.
    std::vector<std::string> certificate_host_names;
    // 0 picks a free port; read it back with `port()`.
    int port = 0;
    // When not empty, replaces `model.bootstrap_token`.
    std::string bootstrap_token;
    // Folder that receives "ca.pem" (created when missing). Empty: a fresh folder under the
    // system temporary directory, removed when the simulator is destroyed.
    std::filesystem::path work_dir;
    // Options of the platform model that answers unscripted requests.
    PlatformModelOptions model;
    // Keep at most this many recorded requests, dropping the oldest (0: keep them all). Tests
    // keep all; a long-running simulator for people should bound its memory.
    std::size_t max_recorded_requests = 0;
    // How long an idle kept-alive connection stays open. An idle connection holds a worker
    // until then, and `stop` waits for it: tests keep it short. A platform behind a usual web
    // front end keeps one for about a minute.
    std::chrono::seconds keep_alive_timeout{1};
    // How many requests one connection carries before the simulator closes it (0: the HTTP
    // library's own default, a handful). Web front ends allow a thousand or more.
    std::size_t keep_alive_max_requests = 0;
};

class PlatformSimulator {
  public:
    using Options = PlatformSimulatorOptions;

    explicit PlatformSimulator(Options options = {});
    // Stops the server when it still runs.
    ~PlatformSimulator();
    PlatformSimulator(const PlatformSimulator&) = delete;
    PlatformSimulator& operator=(const PlatformSimulator&) = delete;

    // Generates the certificates, writes the CA to `ca_file()`, binds the port and returns once
    // the server accepts connections. Throws std::runtime_error when any step fails, and
    // std::logic_error when called a second time.
    void start();
    // Stops accepting, cuts scripted delays short and waits for the worker threads. Idempotent.
    void stop();

    // The bound port (after `start`).
    int port() const;
    // "https://{host}:{port}", without a trailing "/" (after `start`).
    std::string base_url() const;
    // The PEM file of the CA that signed the server certificate (after `start`).
    std::filesystem::path ca_file() const;
    // The same CA as PEM text (after `start`).
    std::string ca_pem() const;

    // The platform model behind the simulator (its stats, for instance).
    PlatformModel& model();

    // --- Recorded requests ---
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();
    // Waits until at least `count` recorded requests have `path`, or `timeout` has passed.
    // Returns whether the count was reached. Counts the requests still recorded, so it is
    // reset by `clear_requests` (and bounded by `max_recorded_requests` when set).
    bool wait_for_requests(const std::string& path, std::size_t count,
                           std::chrono::milliseconds timeout) const;

    // --- Token overrides ---
    // Accept `token` on /api/servers/ whatever the model says (unless it is also refused).
    void accept_token(const std::string& token);
    // Refuse `token` on /api/servers/ with 401, whatever else accepts it.
    void refuse_token(const std::string& token);
    // Forget every `accept_token` and `refuse_token`.
    void clear_token_overrides();

    // --- Scripted answers (method and path compare exactly; the path has no query) ---
    // Queue a one-shot answer; several queued for one endpoint are used in order.
    void script(const std::string& method, const std::string& path, SimAnswer answer);
    // Answer every request to this endpoint so, once its one-shot answers are used up.
    void script_always(const std::string& method, const std::string& path, SimAnswer answer);
    // Forget every one-shot and standing answer.
    void clear_scripts();

    // --- The platform's clock ---
    // Every answer carries a `Date` header (unless a scripted answer sets its own), on the
    // machine's clock moved by `offset` (0 at start): a platform whose clock is ahead (positive)
    // or behind.
    void set_clock_offset(std::chrono::seconds offset);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform_sim

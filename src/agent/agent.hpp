// TunnelClient, the node agent: one object per process that holds the node's link with the
// platform and runs the background loop on a thread of its own.
//
// Each pass of the loop refreshes the remote profile when it is due, measures the machine,
// sends a heartbeat when one is due, polls and performs at most one platform task, tries an
// automatic update when idle and connected, and sleeps. The heartbeat cadence drops to a short
// bootstrap interval whenever the node is not fully set up or is in trouble, with random jitter.
//
// The operations are defined across several files, one per concern: agent.cpp (skeleton, loop,
// cadence), heartbeat.cpp, remote_profile.cpp, decommission.cpp, tasks.cpp, blob_handlers.cpp
// and automatic_update.cpp, all in this room.
//
// Thread-safety: the agent thread and the dashboard's request threads use the object at the
// same time. Every public field is read and written whole (atomics, or Guarded copies); no
// consistency between two fields is promised. Stores are reached only through their copying
// load/save operations, and no lock is held across a network call or a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/platform_api.hpp"
#include "support/guarded.hpp"
#include "support/http_client.hpp"
#include "support/json_values.hpp"
#include "vault/local_vault.hpp"

namespace tunnel_client {

using support::Json;

// A blob read back for returning it: the files whose concatenation is the blob (vault objects
// and legacy files are read in place), the file name it is uploaded under, and whether the one
// file is a temporary copy that the caller removes after use. A legacy file is named through
// the descriptor it was opened with, without following links; `held_open` keeps that open
// until the artifact goes.
struct BlobArtifact {
    std::vector<std::filesystem::path> files;
    std::string upload_name;
    bool temporary = false;
    std::shared_ptr<const void> held_open;
    // For vault objects: each file's recorded SHA-256, checked as the upload reads it.
    std::vector<std::string> sha256 = {};
};

// What the agent tells the service manager that runs the node (each may be empty: nobody is
// told). The callbacks run on the agent thread and must be quick and must not throw.
struct ServiceManagerHooks {
    // The agent is alive: after each pass of the loop that ends, and during a pass each time a
    // transfer made on the agent thread moves bytes (as often as every piece: the callee keeps
    // its own pace). A pass that hangs tells nothing, so the manager's watchdog restarts it.
    std::function<void()> alive;
    // The loop has ended because it was asked to (withdrawal finalised, node stopping): no
    // sign of life will come any more, on purpose.
    std::function<void()> stopped;
    // The node is about to end for an update; process `helper_pid`, the update helper, carries
    // the service on from here.
    std::function<void(long long helper_pid)> handing_over;
    // How long after the node's start an automatic update is held back (0: not at all). A
    // service manager that has just started the node, and an installer waiting on it, expect
    // to see it running; a node that handed over to its helper within its first second would
    // look to them like a node that failed to start.
    std::chrono::seconds hold_updates_after_start{0};
};

struct TunnelClientOptions {
    // Time-out of the connection set-up and of each wait for data of platform requests.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(20)};
    // The clock, in seconds since the epoch; tests move it by hand.
    std::function<double()> now;
    // Seed of the heartbeat jitter; nullopt draws one from the system.
    std::optional<unsigned> jitter_seed;
    ServiceManagerHooks service;
};

class VaultAudit;

class TunnelClient {
  public:
    using Options = TunnelClientOptions;

    // Clears the legacy configuration folder, stamps last_boot_at, records the running
    // version for the update scheduler, and sets the fields to their initial values. Does not
    // start the thread.
    explicit TunnelClient(Options options = {});
    // Stops the loop, wakes its sleep and waits for the agent thread.
    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // --- Fields (initial values as listed) ---
    std::atomic<bool> connected{false};      // outcome of the last task poll
    std::atomic<bool> api_connected{false};  // outcome of the last heartbeat
    std::atomic<bool> running{false};
    support::Guarded<std::optional<double>> last_heartbeat_at;  // unset before the first success
    support::Guarded<std::string> last_heartbeat_error;
    support::Guarded<std::string> last_transport_error;
    support::Guarded<Json> server_id;  // null when unset
    std::atomic<bool> remote_profile_loaded{false};
    std::atomic<double> last_remote_profile_sync_at{0.0};
    // Base64 of the vault key: held in memory only, never stored, logged or shown.
    support::Guarded<std::string> vault_key_b64;
    std::atomic<double> next_heartbeat_due_at{0.0};

    // Starts the agent thread unless one is alive.
    void start();

    // Remote profile (remote_profile.cpp).
    Json sync_remote_profile(bool force = false);
    Json update_remote_profile(const Json& updates);

    // One heartbeat now, outside the schedule; true when it succeeded (heartbeat.cpp).
    bool sync_now();

    // Heartbeat cadence (agent.cpp).
    long long _effective_heartbeat_interval(const Json& config, const Json& snapshot) const;
    void _schedule_next_heartbeat(long long interval_seconds);

    // Every platform call goes through here (platform_api.cpp).
    support::http::Response _request(const Json& config, std::string_view method,
                                     std::string_view path,
                                     const RequestOptions& options = {}) const;

    // Heartbeat persist steps, in the order the success record calls them (heartbeat.cpp).
    void _persist_server_auth_state(const Json& response);
    void _persist_update_state(const Json& software);
    void _persist_vault_state(const Json& response);
    void _persist_account_and_earnings_state(const Json& response);
    void _persist_lifecycle_state(const Json& response);

    // Tries to schedule an announced update; may end the process (automatic update).
    bool _maybe_apply_automatic_update(const Json& config, const Json& snapshot);

    // Heartbeat outcomes and exchange (heartbeat.cpp). The exchange never raises.
    void _record_heartbeat_success(const Json& snapshot, const Json& response);
    void _record_heartbeat_failure(const std::string& error);
    void _push_api_heartbeat(const Json& config, const Json& snapshot);

    // Withdrawal (decommission.cpp). Both raise on any failure.
    Json request_decommission(const std::string& note = "");
    Json finalize_decommission();

    // Blob storage: the vault and the legacy layout (blob_handlers.cpp). `_vault` opens the
    // vault of the root in force; it creates the vault folder only for a store
    // (`create_if_missing`), and never in a root whose disk seems to be missing.
    vault::LocalVault _vault(const Json& config, bool create_if_missing = false) const;
    // Whether the platform has handed the vault key over (the copy read is wiped at once).
    bool holds_vault_key() const;
    // The bytes the vault of the root in force holds, by its index's running totals (0 while
    // the root holds no vault). Throws as `_vault` does (no vault key, an unusable root) and
    // with the index's errors.
    std::uint64_t _vault_bytes_held(const Json& config) const;
    std::string _relative_blob_path(const std::string& zone, const std::string& blob_id) const;
    std::filesystem::path _absolute_blob_path(const Json& config,
                                              const std::string& legacy_path) const;
    bool _should_segment_blob(std::uint64_t size_bytes) const;
    // Stores a blob already whole in `temp_file` (the store task itself receives straight into
    // the vault instead). `known`: the file's digests computed while it was written, if any.
    vault::StoredBlob _store_blob_artifacts(
        const Json& config, const std::string& zone, const std::string& blob_id,
        const std::filesystem::path& temp_file,
        const std::optional<vault::TempFileDigests>& known = std::nullopt);
    BlobArtifact _assemble_blob_artifact(const Json& config, const std::string& location);
    std::string _delete_blob_artifacts(const Json& config, const std::string& location);
    std::string _task_relative_blob_path(const Json& task, const Json& snapshot) const;
    // POST /api/servers/tasks/{id}/complete with adresse_mac then `fields` in their order.
    void _mark_task_complete(const Json& config, const Json& task_id, const Json& snapshot,
                             const Json& fields);

    // Task processing and incident reporting (tasks.cpp).
    void _record_transport_status(bool success, const std::string& error = "");
    void _record_task_success(const Json& task, const std::string& message);
    void _record_task_failure(const Json& task, const std::string& error);
    void _mark_task_failed(const Json& config, const Json& task_id, const Json& snapshot,
                           const std::string& error);
    bool _is_security_incident(const std::string& error) const;
    void _report_security_incident(const Json& config, const Json& snapshot, const Json& task,
                                   const std::string& error);

    // The three blob tasks (blob_handlers.cpp); each returns the message for the journal.
    std::string _store_blob(const Json& config, const Json& snapshot, const Json& task);
    std::string _delete_blob(const Json& config, const Json& snapshot, const Json& task);
    std::string _return_blob(const Json& config, const Json& snapshot, const Json& task);

    // Polls for one task and performs it; true only when a task was performed successfully
    // (tasks.cpp).
    bool _process_one_task(const Json& config, const Json& snapshot);

    // The body of the agent thread; runs until `running` is false.
    void connect();
    // Asks the loop to end after its current pass; wakes its sleep; does not wait.
    void stop();

    // The clock the agent uses (injectable for tests).
    double now() const { return now_(); }

  private:
    void run_one_pass();
    void sleep_between_passes(double seconds);
    void journal_escaped_error(const std::string& text);

    std::function<double()> now_;
    // When the node started, on `now_`'s clock.
    double started_at_ = 0.0;
    ServiceManagerHooks service_;
    PlatformApi platform_;
    std::thread thread_;
    std::mutex thread_lock_;
    std::mutex sleep_lock_;
    std::condition_variable sleep_wakeup_;
    std::mt19937_64 jitter_random_;
    std::string last_escaped_error_;
    // The background audit of the vault (vault_audit.hpp), made by the first start().
    std::unique_ptr<VaultAudit> audit_;
};

}  // namespace tunnel_client

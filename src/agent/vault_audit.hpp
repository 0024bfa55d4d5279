// The background audit of the vault: a thread of its own, at the lowest I/O and processor
// priority the system offers (support/background_priority), that reads every blob's objects
// again and checks them against the digests recorded when it was stored (vault/vault_audit),
// at a pace that covers the vault once per AUDIT_PERIOD_DAYS and never above AUDIT_MAX_MBPS
// (vault/audit_pace), and that pauses while a task of the agent runs.
//
// It walks the index in key order from its last position, which it keeps in the index (the
// last blob audited and the pass's start) after each batch of BATCH blobs, so a restart resumes
// the pass, reading at most one batch again; it
// holds one batch of records and one 64 KiB buffer at a time. A pass that ends before its period
// is over waits for the next one. At the end of each pass it takes the census of the object
// files nothing names (paced like the reads): the tally's orphans are the last complete
// census's (storage/vault_tally).
//
// A blob found modified or missing is journalled (channel SECURITY), marked in the index so
// that its next read fails at once with the same text, counted among the integrity incidents
// the owner's alert shows (owner_insight/alert_causes) and reported to the platform with the
// incident report of a task (`type_operation` "audit", `tache_fichier_id` null).
//
// Every wait is on a condition variable: stop() ends the thread promptly, whatever the pace.
//
// Thread-safety: start, stop and the pauses from any thread; the audit's own work on its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vault/audit_pace.hpp"
#include "vault/vault_audit.hpp"

namespace tunnel_client {

class TunnelClient;

// What /metrics shows of the audit. The counters count from the node's start.
struct VaultAuditFigures {
    bool enabled = false;
    std::uint64_t bytes_read = 0;
    std::uint64_t blobs_verified = 0;
    std::uint64_t incidents = 0;
    std::optional<double> last_pass_ended_at;  // the last complete pass, seconds since the epoch
    std::optional<double> pass_started_at;     // the pass under way
    double pass_progress = 0.0;                // the pass under way: 0 to 1
};

// The figures of the process's audit.
VaultAuditFigures vault_audit_figures();
// Forgets them (tests).
void forget_vault_audit_figures();

class VaultAudit {
  public:
    // How long the audit waits before it looks again when it has nothing to audit (no vault key
    // yet, no vault, an unreadable index); the period instead when that is shorter.
    static constexpr double RETRY_SECONDS = 60.0;
    static constexpr std::size_t BATCH = 64;
    // How long the audit keeps the vault open before it opens it again through the root's
    // checks (a changed storage directory, a vanished disk).
    static constexpr double REOPEN_SECONDS = 600.0;

    VaultAudit(TunnelClient& agent, double period_days, double max_megabytes_per_second);
    // Stops the thread and waits for it.
    ~VaultAudit();
    VaultAudit(const VaultAudit&) = delete;
    VaultAudit& operator=(const VaultAudit&) = delete;

    // Starts the thread, unless the period is 0 or it runs already.
    void start();
    // Asks the thread to end and wakes it; does not wait.
    void request_stop();
    // Asks the thread to end and waits for it.
    void stop();

    // While one is held, the audit reads nothing (a task is transferring).
    class Pause {
      public:
        explicit Pause(VaultAudit* audit);
        ~Pause();
        Pause(Pause&& other) noexcept;
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;
        Pause& operator=(Pause&&) = delete;

      private:
        VaultAudit* audit_;
    };
    Pause pause();

    // What the thread is doing, for the tests and anyone watching it.
    enum class State {
        idle,        // not started, or stopped
        reading,     // a batch of the pass, or its census
        pacing,      // waiting for the pace, or for the next pass
        paused,      // waiting for the task that holds a pause
        no_vault,    // nothing to audit: no vault key yet, no vault, or the vault vanished
    };
    State state();

    struct VaultAccess;

  private:
    // Walks at most this many times for one census when stores or deletes keep coming between.
    static constexpr int CENSUS_ATTEMPTS = 3;

    void run();
    // The census of the object files nothing names, recorded in the tally when a walk saw no
    // change committed by another connection.
    void census(const VaultAccess& access, vault::SealedIndex& index,
                const vault::AuditPacer& pace);
    // One step: a batch of the pass, or the pass's end. False when there was nothing to audit.
    bool step();
    // Waits `seconds`, then for the end of any task that holds a pause; false when asked to
    // stop.
    bool wait_for(double seconds);
    bool stopping();
    void set_state(State state);

    TunnelClient& agent_;
    vault::AuditPace pace_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wakeup_;
    bool stop_requested_ = false;
    int pauses_ = 0;
    State state_ = State::idle;
    std::uint64_t pass_bytes_ = 0;  // what the pass under way reads, for the pace
    vault::AuditBucket bucket_;      // the reads waited for, on the audit's thread only
    // The vault as last opened, on the audit's thread only.
    std::unique_ptr<VaultAccess> access_;
    std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace tunnel_client

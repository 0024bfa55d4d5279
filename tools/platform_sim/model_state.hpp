// The platform model's memory: what it knows about each node, each task and each blob, and the
// records the test face reads back. Plain records; the endpoint handlers (model_handlers.hpp)
// work on them.
//
// Thread-safety: every member of ModelState after `mutex` is guarded by it. Handlers lock it
// for short bookkeeping steps only; blob bytes live in shared, immutable strings so that they
// can be copied and digested after the lock is released.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform_model.hpp"
#include "release_signing.hpp"
#include "sim_types.hpp"
#include "support/json_values.hpp"

namespace platform_sim::model {

// Lifecycle statuses the platform gives a node.
inline constexpr const char* kStatusActive = "actif";
inline constexpr const char* kStatusWithdrawalRequested = "retrait_demande";
inline constexpr const char* kStatusRelocating = "relocalisation";
inline constexpr const char* kStatusReadyToUninstall = "pret_desinstallation";
inline constexpr const char* kStatusUninstalled = "desinstalle";

// The MAC address a node names when it finds none.
inline constexpr const char* kUnknownMac = "Non detectee";

// A blob the platform placed on a node and the node confirmed storing.
struct BlobRecord {
    std::string sha256;
    std::size_t size = 0;
    // The location the node reported in `chemin_relatif` when it confirmed the store.
    std::string location;
};

struct NodeRecord {
    std::string mac;
    long long server_id = 0;
    // The node's valid server token; empty when it holds none.
    std::string server_token;
    // Kept for the node's whole life: the node's vault on disk is sealed with it.
    std::string vault_key_b64;
    std::string reported_version;

    bool linked = false;
    std::string pairing_status = "unlinked";
    std::string pairing_message;

    long long total_centimes = 0;
    long long today_centimes = 0;
    long long credited_centimes = 0;
    std::string today_date;  // UTC date of today_centimes, "YYYY-MM-DD"
    support::Json last_gain_at = nullptr;

    std::string lifecycle_status = kStatusActive;
    std::string lifecycle_message;
    support::Json requested_at = nullptr;
    support::Json relocation_completed_at = nullptr;
    support::Json uninstalled_at = nullptr;
    support::Json request_source = nullptr;
    long long active_replica_count = 0;

    support::Json profile = support::Json::object();

    std::map<std::string, BlobRecord> blobs;  // by blob id
    int idle_polls = 0;
};

enum class TaskStage { queued, open, abandoned, completed, failed };

struct TaskRecord {
    long long id = 0;
    // The record handed out in the poll answer.
    support::Json record;
    std::string node_mac;  // the node it was handed to; empty while queued
    TaskStage stage = TaskStage::queued;
    // Bytes served by GET .../blob; released when the task is finished.
    std::shared_ptr<const std::string> body;
    // SHA-256 of `body` (or of the blob a return task asks for); empty when unknown.
    std::string body_sha256;
    bool upload_ok = false;
};

struct ModelState {
    explicit ModelState(PlatformModelOptions model_options);

    const PlatformModelOptions options;
    // Made once and never changed: used without the mutex.
    const std::shared_ptr<const release_signing::ReleaseSigningKey> release_key;

    mutable std::mutex mutex;
    SoftwareOffer software;
    std::mt19937_64 random;
    std::map<std::string, NodeRecord> nodes;           // by MAC
    support::Json profile_for_new_nodes = support::Json::object();
    std::map<std::string, std::string> server_tokens;  // valid token -> node MAC
    std::map<long long, TaskRecord> tasks;
    std::deque<long long> queued_tasks;
    std::deque<long long> finished_tasks;  // oldest first, for pruning
    long long next_task_id = 1;
    long long next_server_id = 101;
    std::deque<support::Json> completed;
    std::deque<support::Json> failed;
    std::deque<support::Json> events;
    std::deque<support::Json> uploads;
    PlatformModelStats stats;
};

// How many finished tasks and reports the model remembers.
inline constexpr std::size_t kHistoryLimit = 1000;

// --- Helpers over the state; the caller holds `state.mutex`. ---------------------------------

// The node a request speaks for: the owner of its server token, else the node named by `mac`
// (created on first sight).
NodeRecord& node_for(ModelState& state, const RecordedRequest& request, const std::string& mac);

// The next task id not yet used by any task.
long long reserve_task_id(ModelState& state);

// Appends `entry` to a history, dropping the oldest beyond kHistoryLimit.
void remember(std::deque<support::Json>& history, support::Json entry);

// Marks a task finished, releases its body and prunes the oldest finished tasks, which may be
// `task` itself: do not use it afterwards.
void finish_task(ModelState& state, TaskRecord& task, TaskStage stage);

// Forgets the oldest finished or abandoned tasks beyond kHistoryLimit.
void prune_finished_tasks(ModelState& state);

// Tasks handed to `node` and not yet completed or failed.
long long open_task_count(const ModelState& state, const NodeRecord& node);

// Credits `centimes` to a linked node's earnings (nothing for an unlinked node).
void credit_earnings(NodeRecord& node, long long centimes, double now);

}  // namespace platform_sim::model

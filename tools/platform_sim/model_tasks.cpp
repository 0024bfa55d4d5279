// The task loop: GET /api/servers/tasks/next hands out queued tasks first, then (when tasks are
// generated) a steady mix of store, return and delete tasks on the node's blobs;
// .../complete and .../fail close a task; /api/servers/security-events records incidents.
//
// A node performs one task at a time, so a poll tells the platform that the tasks it handed to
// that node earlier are over: those still open are marked abandoned (a late report is still
// accepted) and no longer hold a withdrawal back.
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "model_crypto.hpp"
#include "model_handlers.hpp"
#include "model_wire.hpp"
#include "support/clock.hpp"

namespace platform_sim::model {

namespace {

constexpr const char* kStoreBlob = "stocker_blob";
constexpr const char* kDeleteBlob = "supprimer_blob";
constexpr const char* kReturnBlob = "recuperer_blob";

enum class GeneratedKind { none, store, give_back, remove };

// A store task being prepared: its bytes are made outside the lock.
struct PendingStore {
    long long task_id = 0;
    std::string blob_id;
    std::size_t size = 0;
    std::uint64_t content_seed = 0;
};

const support::Json kNoTask = support::Json{{"task", nullptr}};

// Two 64-bit draws of 16 hex digits each give 32 characters, lowest nibble first: a word ending in
// 0x1a starts with "a1". It advances the shared generator, so the caller must hold the mutex.
std::string random_blob_id(std::mt19937_64& random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 2; ++word) {
        std::uint64_t bits = random();
        for (int nibble = 0; nibble < 16; ++nibble, bits >>= 4) {
            id.push_back(kDigits[bits & 0x0f]);
        }
    }
    return id;
}

// Repeatable pseudo-random content: the same seed gives the same bytes.
std::string blob_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    std::size_t offset = 0;
    while (offset < size) {
        std::uint64_t word = generator();
        // Each draw yields eight bytes, lowest first; the `offset` test cuts the last one short,
        // so size 10 takes two draws and uses two bytes of the second.
        for (int i = 0; i < 8 && offset < size; ++i, word >>= 8) {
            bytes[offset++] = static_cast<char>(word & 0xff);
        }
    }
    return bytes;
}

// Only marks tasks during the loop and prunes afterwards, because pruning erases from
// `state.tasks` and could invalidate the iteration. An abandoned task keeps its body until it is
// closed or pruned, so a late report can still be checked against it.
void abandon_open_tasks(ModelState& state, const NodeRecord& node) {
    for (auto& [id, task] : state.tasks) {
        if (task.stage == TaskStage::open && task.node_mac == node.mac) {
            task.stage = TaskStage::abandoned;
            state.finished_tasks.push_back(id);
        }
    }
    prune_finished_tasks(state);
}

// A queued task belongs to no node until this point; it takes the MAC of whichever node polls
// first.
SimAnswer hand_out(ModelState& state, TaskRecord& task, const NodeRecord& node) {
    task.node_mac = node.mac;
    task.stage = TaskStage::open;
    ++state.stats.tasks_issued;
    return json_answer(200, support::Json{{"task", task.record}});
}

GeneratedKind choose_kind(ModelState& state, const NodeRecord& node) {
    const auto held = static_cast<long long>(node.blobs.size());
    const bool room = held < state.options.max_blobs_per_node;
    // Return and delete need a held blob, so a node without one can only store; with a limit of 0
    // it gets nothing.
    if (held == 0) {
        return room ? GeneratedKind::store : GeneratedKind::none;
    }
    // Both ends count, so `roll` has 100 equally likely values. With room, 0-49 stores, 50-79
    // returns and 80-99 deletes; at the limit, 0-59 returns and 60-99 deletes.
    auto roll = std::uniform_int_distribution<int>(0, 99)(state.random);
    if (room) {
        // Half stores, then returns and deletes of blobs the node holds.
        return roll < 50 ? GeneratedKind::store
                         : (roll < 80 ? GeneratedKind::give_back : GeneratedKind::remove);
    }
    return roll < 60 ? GeneratedKind::give_back : GeneratedKind::remove;
}

// A return or delete task on one of the node's blobs, picked at random.
SimAnswer hand_out_on_held_blob(ModelState& state, NodeRecord& node, GeneratedKind kind,
                                double now) {
    // `blobs` must not be empty, or `size() - 1` would wrap round to a huge index; `choose_kind`
    // ensures this by picking these kinds only when a blob is held. Three blobs give an index from
    // 0 to 2.
    auto index = std::uniform_int_distribution<std::size_t>(0, node.blobs.size() - 1)(state.random);
    auto blob = std::next(node.blobs.begin(), static_cast<std::ptrdiff_t>(index));
    TaskRecord task;
    task.id = reserve_task_id(state);
    task.record = support::Json{
        {"id", task.id},
        {"type_operation", kind == GeneratedKind::give_back ? kReturnBlob : kDeleteBlob},
        {"identifiant_blob", blob->first},
        {"payload", {{"chemin_relatif", blob->second.location}}},
        {"cree_le", iso_time(now)}};
    task.body_sha256 = blob->second.sha256;
    TaskRecord& stored = state.tasks[task.id] = std::move(task);
    return hand_out(state, stored, node);
}

// Finds a task that may still be closed, and fills `refusal` only when it returns nullopt. The
// pointer leads into `state.tasks`, so use it only under the mutex and until the task is pruned. A
// pruned id gets 404, like one never issued, while a closed task still remembered gets 409.
std::optional<TaskRecord*> reportable_task(ModelState& state, long long task_id,
                                           SimAnswer& refusal) {
    auto found = state.tasks.find(task_id);
    if (found == state.tasks.end()) {
        refusal = error_answer(404, "Tâche inconnue : #" + std::to_string(task_id) + ".");
        return std::nullopt;
    }
    switch (found->second.stage) {
        case TaskStage::open:
        case TaskStage::abandoned:
            return &found->second;
        case TaskStage::queued:
            refusal = error_answer(409, "Cette tâche n'a pas encore été attribuée.");
            return std::nullopt;
        case TaskStage::completed:
        case TaskStage::failed:
            break;
    }
    refusal = error_answer(409, "Cette tâche est déjà clôturée.");
    return std::nullopt;
}

// The blob size a completion report confirms, when it is a whole number of bytes.
std::optional<std::size_t> confirmed_size(const support::Json& report) {
    const support::Json* value = support::member(report, "taille_octets");
    if (value == nullptr) {
        return std::nullopt;
    }
    try {
        long long size = support::integer_of(*value);
        // A negative size is refused before the cast, which would turn -1 into a huge count.
        return size < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(size));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Records what a completed store, delete or return means for the node's blobs; a refusal
// leaves the task open.
std::optional<SimAnswer> apply_completion(ModelState& state, TaskRecord& task,
                                          const support::Json& report) {
    auto node = state.nodes.find(task.node_mac);
    std::string type = trimmed_text_member(task.record, "type_operation");
    std::string blob_id = trimmed_text_member(task.record, "identifiant_blob");
    if (type == kStoreBlob) {
        auto size = confirmed_size(report);
        // The size can only be compared while the task has a body; without one, any non-negative
        // whole size is accepted.
        if (!size || (task.body && *size != task.body->size())) {
            return error_answer(422, "La taille confirmée ne correspond pas au blob transmis.");
        }
        std::string digest = task.body_sha256;
        if (digest.empty()) {
            digest = trimmed_text_member(task.record.value("payload", support::Json::object()),
                                         "checksum_blob_sha256");
        }
        if (node != state.nodes.end() && !blob_id.empty()) {
            // Replaces any earlier record under the same id, so a repeated store does not count
            // twice towards the node's limit.
            node->second.blobs[blob_id] =
                BlobRecord{digest, *size, trimmed_text_member(report, "chemin_relatif")};
        }
    } else if (type == kDeleteBlob) {
        if (node != state.nodes.end()) {
            node->second.blobs.erase(blob_id);
        }
    } else if (type == kReturnBlob && !task.upload_ok) {
        return error_answer(422, "Aucun blob valide n'a été reçu pour cette tâche.");
    }
    // A return with a valid upload ends here and leaves the blob on the node's record. A type
    // other than the three above is accepted too, with no effect on the blobs.
    return std::nullopt;
}

}  // namespace

// Works in up to two locked steps: the first settles the node's state and picks the work, the
// second stores a generated task. Only a store needs both, because its bytes are made and hashed
// in between with the mutex free.
SimAnswer handle_task_poll(ModelState& state, const RecordedRequest& request) {
    double now = support::unix_now();
    PendingStore pending;
    {
        std::lock_guard lock(state.mutex);
        ++state.stats.task_polls;
        NodeRecord& node = node_for(state, request, query_value(request, "adresse_mac"));
        // Must precede `advance_withdrawal`, so that tasks from earlier polls no longer count as
        // open when the withdrawal moves on.
        abandon_open_tasks(state, node);
        advance_withdrawal(state, node, now);
        if (node.lifecycle_status == kStatusUninstalled) {
            return json_answer(200, kNoTask);
        }
        // Queued tasks skip the checks below: they go out even to a node being withdrawn or
        // without a vault key, and leave the idle count alone.
        if (!state.queued_tasks.empty()) {
            TaskRecord& task = state.tasks.at(state.queued_tasks.front());
            state.queued_tasks.pop_front();
            return hand_out(state, task, node);
        }
        // Generated work goes only to a provisioned node (it needs its vault key) that is not
        // being withdrawn.
        if (!state.options.generate_tasks || withdrawal_under_way(node) ||
            node.vault_key_b64.empty()) {
            return json_answer(200, kNoTask);
        }
        // With `idle_polls_between_tasks` at 2, two polls answer null and the third goes on to
        // generated work; the reset below then starts the count again.
        if (node.idle_polls < state.options.idle_polls_between_tasks) {
            ++node.idle_polls;
            return json_answer(200, kNoTask);
        }
        node.idle_polls = 0;
        GeneratedKind kind = choose_kind(state, node);
        if (kind == GeneratedKind::none) {
            return json_answer(200, kNoTask);
        }
        if (kind != GeneratedKind::store) {
            return hand_out_on_held_blob(state, node, kind, now);
        }
        // A uniform distribution needs a lower bound no higher than its upper one; a minimum of 8
        // with a maximum of 4 thus gives 4.
        std::size_t smallest = std::min(state.options.min_blob_bytes, state.options.max_blob_bytes);
        // The id is taken now though the task is stored later; the counter has moved on, so a
        // concurrent poll cannot reserve the same one.
        pending.task_id = reserve_task_id(state);
        pending.blob_id = random_blob_id(state.random);
        pending.size = std::uniform_int_distribution<std::size_t>(
            smallest, state.options.max_blob_bytes)(state.random);
        pending.content_seed = state.random();
    }

    auto bytes =
        std::make_shared<const std::string>(blob_bytes(pending.size, pending.content_seed));
    std::string digest = sha256_hex(*bytes);

    std::lock_guard lock(state.mutex);
    TaskRecord task;
    task.id = pending.task_id;
    task.record = support::Json{
        {"id", task.id},
        {"type_operation", kStoreBlob},
        {"identifiant_blob", pending.blob_id},
        {"payload", {{"checksum_blob_sha256", digest}, {"taille_octets", pending.size}}},
        {"cree_le", iso_time(now)}};
    task.body = std::move(bytes);
    task.body_sha256 = digest;
    TaskRecord& stored = state.tasks[task.id] = std::move(task);
    // Looked up again because the earlier reference belonged to the first locked step, and the
    // state may have changed while the mutex was free.
    NodeRecord& node = node_for(state, request, query_value(request, "adresse_mac"));
    return hand_out(state, stored, node);
}

SimAnswer handle_task_complete(ModelState& state, long long task_id, const support::Json& body) {
    double now = support::unix_now();
    std::lock_guard lock(state.mutex);
    SimAnswer refusal;
    auto task = reportable_task(state, task_id, refusal);
    if (!task) {
        return refusal;
    }
    // Runs before the counter, the earnings and the history are touched, so a refused report
    // changes none of them and can be sent again.
    if (auto refused = apply_completion(state, **task, body)) {
        return *refused;
    }
    ++state.stats.tasks_completed;
    auto node = state.nodes.find((*task)->node_mac);
    if (node != state.nodes.end()) {
        credit_earnings(node->second, state.options.task_gain_centimes, now);
    }
    // Copies the record before `finish_task`, which may erase the task and leave `*task` dangling.
    remember(state.completed, support::Json{{"task", (*task)->record}, {"report", body}});
    finish_task(state, **task, TaskStage::completed);
    return json_answer(200, support::Json{{"ok", true}});
}

// Touches neither blobs nor earnings: a failed delete leaves the blob on record, so a later poll
// may pick it again.
SimAnswer handle_task_fail(ModelState& state, long long task_id, const support::Json& body) {
    std::lock_guard lock(state.mutex);
    SimAnswer refusal;
    auto task = reportable_task(state, task_id, refusal);
    if (!task) {
        return refusal;
    }
    ++state.stats.tasks_failed;
    remember(state.failed, support::Json{{"task", (*task)->record}, {"report", body}});
    finish_task(state, **task, TaskStage::failed);
    return json_answer(200, support::Json{{"ok", true}});
}

SimAnswer handle_security_event(ModelState& state, const support::Json& body) {
    std::lock_guard lock(state.mutex);
    ++state.stats.security_events;
    // The event is kept as received, without tying it to a node.
    remember(state.events, body);
    return json_answer(200, support::Json{{"ok", true}});
}

}  // namespace platform_sim::model

/*
 * Does the bookkeeping that the handlers share: finding or creating a node, numbering tasks,
 * closing them and crediting earnings. Closed tasks stay in the task map for a while so that a
 * repeated report can be recognised, and `finished_tasks` gives the order in which they are
 * pruned. None of these functions locks the mutex itself.
 */
#include "model_state.hpp"

#include <utility>

#include "model_wire.hpp"

namespace platform_sim::model {

// `model_options` is moved from first, so the later initialisers read the `options` member, which
// must stay declared ahead of them.
ModelState::ModelState(PlatformModelOptions model_options)
    : options(std::move(model_options)),
      release_key(std::make_shared<const release_signing::ReleaseSigningKey>(
          release_signing::ReleaseSigningKey::generate())),
      software(options.software),
      random(options.seed) {}

NodeRecord& node_for(ModelState& state, const RecordedRequest& request, const std::string& mac) {
    if (!request.bearer_token.empty()) {
        // A known token outranks `mac`; an unknown one falls through to it.
        auto owner = state.server_tokens.find(request.bearer_token);
        if (owner != state.server_tokens.end()) {
            return state.nodes.at(owner->second);
        }
    }
    // Requests with a blank MAC all share the one record under `kUnknownMac`.
    std::string key = mac_or_unknown(mac);
    auto [found, created] = state.nodes.try_emplace(key);
    if (created) {
        found->second.mac = key;
        found->second.server_id = state.next_server_id++;
        found->second.profile = state.profile_for_new_nodes;
    }
    return found->second;
}

long long reserve_task_id(ModelState& state) {
    // Skips ids already in the map; the increment below then reserves the number even before a
    // task is stored under it.
    while (state.tasks.count(state.next_task_id) != 0) {
        ++state.next_task_id;
    }
    return state.next_task_id++;
}

void remember(std::deque<support::Json>& history, support::Json entry) {
    history.push_back(std::move(entry));
    while (history.size() > kHistoryLimit) {
        history.pop_front();
    }
}

void finish_task(ModelState& state, TaskRecord& task, TaskStage stage) {
    // An abandoned task is already in the pruning order.
    if (task.stage != TaskStage::abandoned) {
        state.finished_tasks.push_back(task.id);
    }
    task.stage = stage;
    task.body.reset();
    prune_finished_tasks(state);
}

void prune_finished_tasks(ModelState& state) {
    while (state.finished_tasks.size() > kHistoryLimit) {
        state.tasks.erase(state.finished_tasks.front());
        state.finished_tasks.pop_front();
    }
}

long long open_task_count(const ModelState& state, const NodeRecord& node) {
    long long count = 0;
    for (const auto& [id, task] : state.tasks) {
        if (task.stage == TaskStage::open && task.node_mac == node.mac) {
            ++count;
        }
    }
    return count;
}

void credit_earnings(NodeRecord& node, long long centimes, double now) {
    if (!node.linked || centimes <= 0) {
        return;
    }
    std::string stamp = iso_time(now);
    std::string date = stamp.substr(0, 10);
    // With 30 centimes under an older date, a credit of 5 resets the day to 0 and leaves it at 5,
    // while the total grows by 5.
    if (date != node.today_date) {
        node.today_date = date;
        node.today_centimes = 0;
    }
    node.total_centimes += centimes;
    node.today_centimes += centimes;
    node.credited_centimes = centimes;
    node.last_gain_at = stamp;
}

}  // namespace platform_sim::model

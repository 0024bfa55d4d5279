// The platform model's front: token checks, routing of each request to its handler, and the
// test face. The handlers live in the model_*.cpp files, one concern each.
#include "platform_model.hpp"

#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "model_crypto.hpp"
#include "model_handlers.hpp"
#include "model_state.hpp"
#include "model_wire.hpp"
#include "support/text.hpp"

namespace platform_sim {

// Sends each request to its handler by path, then by method, and gives tests direct access to the
// same state. A request goes through `handle`, then `valid_token`, `route_api` and, for a numbered
// task, `route_task_action`. The routing holds no lock when it calls a handler, since a handler
// such as `handle_heartbeat` locks the non-recursive `mutex` itself. The test methods that touch
// guarded members lock it for their own short step. `State` only gives `ModelState` a name that
// the header can forward-declare.
struct PlatformModel::State : model::ModelState {
    using ModelState::ModelState;
};

namespace {

// The trailing slashes matter: "/api/serversX" must not pass for an API path. `kTasksPrefix` lies
// under `kApiPrefix`, so the token check in `handle` covers task paths too.
constexpr std::string_view kUpdatesPrefix = "/updates/";
constexpr std::string_view kApiPrefix = "/api/servers/";
constexpr std::string_view kTasksPrefix = "/api/servers/tasks/";

SimAnswer not_found() {
    return model::error_answer(404, "Ressource introuvable.");
}
SimAnswer wrong_method() {
    return model::error_answer(405, "Méthode non autorisée.");
}

// Locks `mutex` itself, so the caller must not hold it. The lock is gone on return and a token can
// be revoked before the handler runs, which is why `handle_heartbeat` looks the token up again
// under its own lock.
bool valid_token(const model::ModelState& state, const std::string& token) {
    if (token.empty()) {
        return false;
    }
    const std::string& bootstrap = state.options.bootstrap_token;
    // `options` is const, so this comparison needs no lock. An empty `bootstrap_token` matches
    // nothing, leaving issued server tokens as the only way in.
    if (!bootstrap.empty() && support::constant_time_equals(token, bootstrap)) {
        return true;
    }
    std::lock_guard lock(state.mutex);
    return state.server_tokens.count(token) != 0;
}

// Calls `handler` with the body parsed as a JSON object, or answers 400.
template <typename Handler>
SimAnswer with_json_body(const RecordedRequest& request, Handler&& handler) {
    auto body = model::parse_object_body(request.body);
    if (!body) {
        return model::error_answer(400, "Corps de requête invalide : un objet JSON est attendu.");
    }
    // The handler gets a reference to the local `body`, valid only during this call; it must copy
    // what it keeps.
    return handler(*body);
}

// /api/servers/tasks/{id}/{blob|complete|fail}, with {id} a positive integer.
SimAnswer route_task_action(model::ModelState& state, const RecordedRequest& request,
                            std::string_view rest) {
    // For "/api/servers/tasks/12/blob", `rest` is "12/blob", which splits into "12" and "blob".
    // With "12/blob/x" the action becomes "blob/x", which matches nothing below and ends in a 404.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return not_found();
    }
    std::string_view digits = rest.substr(0, slash);
    std::string_view action = rest.substr(slash + 1);
    long long task_id = 0;
    // `from_chars` stops at the first character that is not a digit, so `end` must be checked too:
    // "12a" yields 12 but is refused. "-3" parses and fails the sign test, a number too large for
    // `long long` sets `error`, and "007" means task 7.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), task_id);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        task_id <= 0) {
        return not_found();
    }
    if (action == "blob") {
        if (request.method == "GET") {
            return model::handle_blob_download(state, task_id);
        }
        if (request.method == "POST") {
            return model::handle_blob_upload(state, request, task_id);
        }
        // A known action with another method answers 405, while an unknown action answers 404
        // whatever the method.
        return wrong_method();
    }
    if (action == "complete" || action == "fail") {
        if (request.method != "POST") {
            return wrong_method();
        }
        return with_json_body(request, [&](const support::Json& body) {
            return action == "complete" ? model::handle_task_complete(state, task_id, body)
                                        : model::handle_task_fail(state, task_id, body);
        });
    }
    return not_found();
}

SimAnswer route_api(model::ModelState& state, const RecordedRequest& request) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (path == "/api/servers/heartbeat") {
        if (method != "POST") {
            return wrong_method();
        }
        return with_json_body(request, [&](const support::Json& body) {
            return model::handle_heartbeat(state, request, body);
        });
    }
    if (path == "/api/servers/profile") {
        if (method == "GET") {
            return model::handle_profile_read(state, request);
        }
        if (method != "POST") {
            return wrong_method();
        }
        return with_json_body(request, [&](const support::Json& body) {
            return model::handle_profile_update(state, request, body);
        });
    }
    if (path == "/api/servers/decommission-request" ||
        path == "/api/servers/decommission-finalize") {
        if (method != "POST") {
            return wrong_method();
        }
        // Only two paths reach this line, so the suffix is enough to tell them apart.
        bool finalize = path.ends_with("finalize");
        return with_json_body(request, [&](const support::Json& body) {
            return finalize ? model::handle_decommission_finalize(state, request, body)
                            : model::handle_decommission_request(state, request, body);
        });
    }
    if (path == "/api/servers/security-events") {
        if (method != "POST") {
            return wrong_method();
        }
        return with_json_body(request, [&](const support::Json& body) {
            return model::handle_security_event(state, body);
        });
    }
    // Must come before the `kTasksPrefix` test: there, "next" has no slash after it and
    // `route_task_action` would answer 404.
    if (path == "/api/servers/tasks/next") {
        if (method != "GET") {
            return wrong_method();
        }
        return model::handle_task_poll(state, request);
    }
    if (path.starts_with(kTasksPrefix)) {
        return route_task_action(state, request,
                                 std::string_view(path).substr(kTasksPrefix.size()));
    }
    return not_found();
}

}  // namespace

PlatformModel::PlatformModel(PlatformModelOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

// Defined here because destroying the `unique_ptr` needs the complete `State`, which the header
// only declares.
PlatformModel::~PlatformModel() = default;

std::string PlatformModel::release_public_key() const {
    return state_->release_key->public_key_base64();
}

bool PlatformModel::accepts_token(const std::string& token) const {
    return valid_token(*state_, token);
}

SimAnswer PlatformModel::handle(const RecordedRequest& request) {
    try {
        const std::string& path = request.path;
        if (path.starts_with(kUpdatesPrefix)) {
            if (request.method != "GET") {
                return wrong_method();
            }
            // A null signer makes `serve_update_file` send manifests as they are on disk.
            return model::serve_update_file(
                state_->options.updates_dir, std::string_view(path).substr(kUpdatesPrefix.size()),
                state_->options.sign_manifests ? state_->release_key.get() : nullptr);
        }
        // Outside the API prefix the answer is 404 even without a token; under it, a refused token
        // gets 401 before the path is looked at further.
        if (!path.starts_with(kApiPrefix)) {
            return not_found();
        }
        // The HTTP face checks the token first; checking again keeps a token revoked in the
        // meantime (or a direct caller) from acting.
        if (!valid_token(*state_, request.bearer_token)) {
            return model::error_answer(401, "Jeton d'authentification refusé.");
        }
        return route_api(*state_, request);
    } catch (const std::exception&) {
        // The exception's text is dropped, and changes a handler made to the state before throwing
        // are not undone here.
        return model::error_answer(500, "Erreur interne du simulateur de plateforme.");
    }
}

PlatformModelStats PlatformModel::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

long long PlatformModel::queue_task(support::Json task) {
    return queue_task_with_body(std::move(task), nullptr, {});
}

// An empty `blob_body` still stores a non-null body and the digest of zero bytes, whereas the
// overload without one stores a null body and an empty digest.
long long PlatformModel::queue_task(support::Json task, std::string blob_body) {
    // The digest is taken before the lock, as in `set_blob_body`.
    auto body = std::make_shared<const std::string>(std::move(blob_body));
    std::string digest = model::sha256_hex(*body);
    return queue_task_with_body(std::move(task), std::move(body), std::move(digest));
}

long long PlatformModel::queue_task_with_body(support::Json task,
                                              std::shared_ptr<const std::string> body,
                                              std::string body_sha256) {
    if (!task.is_object()) {
        throw std::invalid_argument("Une tâche doit être un objet JSON.");
    }
    std::lock_guard lock(state_->mutex);
    long long id = 0;
    // An `id` that is missing, zero, negative, fractional or text is not an error: the task gets a
    // reserved one. Only a positive `id` still present in `tasks` throws, before anything is
    // stored.
    if (const support::Json* given = support::member(task, "id");
        given != nullptr && given->is_number_integer() && given->get<long long>() > 0) {
        id = given->get<long long>();
        if (state_->tasks.count(id) != 0) {
            throw std::invalid_argument("Identifiant de tâche déjà utilisé : " +
                                        std::to_string(id));
        }
    } else {
        id = model::reserve_task_id(*state_);
    }
    // The id leads the record, as in generated tasks.
    support::Json record = support::Json{{"id", id}};
    for (auto member = task.begin(); member != task.end(); ++member) {
        // Without this test, a rejected `id` such as 0 would overwrite the one just assigned.
        if (member.key() != "id") {
            record[member.key()] = std::move(member.value());
        }
    }
    model::TaskRecord& stored = state_->tasks[id];
    stored.id = id;
    stored.record = std::move(record);
    stored.body = std::move(body);
    stored.body_sha256 = std::move(body_sha256);
    // Queued under the same lock that stored the record and body, so whoever takes `mutex` next
    // finds the task whole.
    state_->queued_tasks.push_back(id);
    return id;
}

void PlatformModel::set_blob_body(long long task_id, std::string bytes) {
    auto body = std::make_shared<const std::string>(std::move(bytes));
    std::string digest = model::sha256_hex(*body);
    std::lock_guard lock(state_->mutex);
    auto task = state_->tasks.find(task_id);
    // `find` rather than `[]`, which would create an empty task for an unknown id.
    if (task == state_->tasks.end()) {
        throw std::invalid_argument("Tâche inconnue : #" + std::to_string(task_id));
    }
    // Body and digest change under one lock, so they always match. A holder of the old
    // `shared_ptr` keeps reading the old bytes.
    task->second.body = std::move(body);
    task->second.body_sha256 = std::move(digest);
}

namespace {

// `history` must belong to `state`. Callers bind the reference without the lock, but its elements
// are read only here, and the returned copy is complete before the lock is released.
std::vector<support::Json> copy_history(const model::ModelState& state,
                                        const std::deque<support::Json>& history) {
    std::lock_guard lock(state.mutex);
    return {history.begin(), history.end()};
}

}  // namespace

std::vector<support::Json> PlatformModel::completed_tasks() const {
    return copy_history(*state_, state_->completed);
}

std::vector<support::Json> PlatformModel::failed_tasks() const {
    return copy_history(*state_, state_->failed);
}

std::vector<support::Json> PlatformModel::security_events() const {
    return copy_history(*state_, state_->events);
}

std::vector<support::Json> PlatformModel::returned_blobs() const {
    return copy_history(*state_, state_->uploads);
}

std::map<std::string, std::string> PlatformModel::vault_keys() const {
    std::lock_guard lock(state_->mutex);
    std::map<std::string, std::string> keys;
    for (const auto& [mac, node] : state_->nodes)
        keys[mac] = node.vault_key_b64;
    return keys;
}

void PlatformModel::set_software_offer(SoftwareOffer offer) {
    std::lock_guard lock(state_->mutex);
    // Replaces the whole offer, so fields left empty return to their fallbacks in
    // `software_section`.
    state_->software = std::move(offer);
}

// Overwrites the named members and keeps the others. One lock spans both the template for new
// nodes and the existing nodes, so no node can appear between the two updates and miss a value.
void PlatformModel::set_profile_members(const support::Json& members) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, value] : members.items()) {
        state_->profile_for_new_nodes[key] = value;
        for (auto& [mac, node] : state_->nodes) {
            node.profile[key] = value;
        }
    }
}

}  // namespace platform_sim

// The blob transfers of a task: GET /api/servers/tasks/{id}/blob serves the bytes of a store
// task; POST .../blob receives the multipart part "blob" of a return task and checks its
// SHA-256 against what the platform stored. A corrupt blob is refused with 422, so the node
// sees the failure.
#include <memory>
#include <string>

#include "model_crypto.hpp"
#include "model_handlers.hpp"
#include "model_wire.hpp"

namespace platform_sim::model {

namespace {

bool handed_out(const TaskRecord& task) {
    return task.stage == TaskStage::open || task.stage == TaskStage::abandoned;
}

// The digest a returned blob must have: the task's own body, else the blob the node confirmed
// storing under that id, else the digest the task record names; empty when none is known.
std::string expected_digest(const ModelState& state, const TaskRecord& task) {
    if (!task.body_sha256.empty()) {
        return task.body_sha256;
    }
    std::string blob_id = trimmed_text_member(task.record, "identifiant_blob");
    auto node = state.nodes.find(task.node_mac);
    if (node != state.nodes.end()) {
        auto blob = node->second.blobs.find(blob_id);
        if (blob != node->second.blobs.end() && !blob->second.sha256.empty()) {
            return blob->second.sha256;
        }
    }
    const support::Json* payload = support::member(task.record, "payload");
    return payload ? trimmed_text_member(*payload, "checksum_blob_sha256") : std::string();
}

const RecordedPart* blob_part(const RecordedRequest& request) {
    for (const auto& part : request.parts) {
        if (part.name == "blob") {
            return &part;
        }
    }
    return nullptr;
}

}  // namespace

SimAnswer handle_blob_download(ModelState& state, long long task_id) {
    std::shared_ptr<const std::string> body;
    {
        std::lock_guard lock(state.mutex);
        auto task = state.tasks.find(task_id);
        if (task == state.tasks.end() || !handed_out(task->second)) {
            return error_answer(404, "Tâche inconnue : #" + std::to_string(task_id) + ".");
        }
        body = task->second.body;
    }
    if (!body) {
        return error_answer(404, "Aucun blob n'est disponible pour cette tâche.");
    }
    // The copy of a large blob happens outside the lock.
    return bytes_answer("application/octet-stream", *body);
}

SimAnswer handle_blob_upload(ModelState& state, const RecordedRequest& request, long long task_id) {
    const RecordedPart* part = blob_part(request);
    if (part == nullptr) {
        return error_answer(400, "La partie multipart « blob » est absente de la requête.");
    }
    std::string expected;
    std::string blob_id;
    {
        std::lock_guard lock(state.mutex);
        auto task = state.tasks.find(task_id);
        if (task == state.tasks.end() || !handed_out(task->second)) {
            return error_answer(404, "Tâche inconnue : #" + std::to_string(task_id) + ".");
        }
        expected = expected_digest(state, task->second);
        blob_id = trimmed_text_member(task->second.record, "identifiant_blob");
    }

    std::string digest = sha256_hex(part->content);
    const char* verdict =
        expected.empty() ? "non_verifie" : (digest == expected ? "ok" : "corrompu");
    bool corrupt = verdict == std::string_view("corrompu");

    std::lock_guard lock(state.mutex);
    if (expected.empty()) {
        ++state.stats.blobs_returned_unchecked;
    } else if (corrupt) {
        ++state.stats.blobs_returned_corrupt;
    } else {
        ++state.stats.blobs_returned_ok;
    }
    remember(state.uploads, support::Json{{"task_id", task_id},
                                          {"identifiant_blob", blob_id},
                                          {"nom_fichier", part->filename},
                                          {"taille_octets", part->content.size()},
                                          {"sha256", digest},
                                          {"verdict", verdict}});
    auto task = state.tasks.find(task_id);
    if (task != state.tasks.end()) {
        task->second.upload_ok = !corrupt;
    }
    if (corrupt) {
        return error_answer(
            422, "Le blob renvoyé ne correspond pas à l'empreinte enregistrée par la plateforme.");
    }
    return json_answer(200, support::Json{{"ok", true}, {"taille_octets", part->content.size()}});
}

}  // namespace platform_sim::model

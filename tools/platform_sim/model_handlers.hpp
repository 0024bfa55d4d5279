// The platform model's endpoint handlers, one group per file:
//   model_heartbeat.cpp  POST /api/servers/heartbeat (tokens, vault key, pairing, earnings)
//   model_profile.cpp    GET and POST /api/servers/profile
//   model_lifecycle.cpp  withdrawal: decommission-request, decommission-finalize, progression
//   model_tasks.cpp      task poll, completion, failure, security events
//   model_blobs.cpp      GET and POST /api/servers/tasks/{id}/blob
//   model_updates.cpp    GET /updates/<name>
//
// Contract: the router (platform_model.cpp) has checked the method and the token and parsed a
// JSON body into an object; each handler answers with a complete SimAnswer and never throws
// for anything a client sends. Handlers lock `state.mutex` themselves, for bookkeeping only;
// functions documented as "caller holds the lock" must be called with it held.
#pragma once

#include <filesystem>
#include <string_view>

#include "model_state.hpp"
#include "sim_types.hpp"
#include "support/json_values.hpp"

namespace platform_sim::model {

// model_heartbeat.cpp
SimAnswer handle_heartbeat(ModelState& state, const RecordedRequest& request,
                           const support::Json& body);

// model_profile.cpp
SimAnswer handle_profile_read(ModelState& state, const RecordedRequest& request);
SimAnswer handle_profile_update(ModelState& state, const RecordedRequest& request,
                                const support::Json& body);

// model_lifecycle.cpp
// The `lifecycle` section for `node`. Caller holds the lock.
support::Json lifecycle_section(const ModelState& state, const NodeRecord& node);
// One step of a withdrawal under way (at each heartbeat and task poll). Caller holds the lock.
void advance_withdrawal(ModelState& state, NodeRecord& node, double now);
// True while the platform places no new blobs on the node.
bool withdrawal_under_way(const NodeRecord& node);
SimAnswer handle_decommission_request(ModelState& state, const RecordedRequest& request,
                                      const support::Json& body);
SimAnswer handle_decommission_finalize(ModelState& state, const RecordedRequest& request,
                                       const support::Json& body);

// model_tasks.cpp
SimAnswer handle_task_poll(ModelState& state, const RecordedRequest& request);
SimAnswer handle_task_complete(ModelState& state, long long task_id, const support::Json& body);
SimAnswer handle_task_fail(ModelState& state, long long task_id, const support::Json& body);
SimAnswer handle_security_event(ModelState& state, const support::Json& body);

// model_blobs.cpp
SimAnswer handle_blob_download(ModelState& state, long long task_id);
SimAnswer handle_blob_upload(ModelState& state, const RecordedRequest& request, long long task_id);

// model_updates.cpp
// The file `name` of `updates_dir`; only a plain file name directly inside the folder is
// served, anything else answers 404.
// A ".json" file that holds a JSON object is served signed with `signer` when one is given.
SimAnswer serve_update_file(const std::filesystem::path& updates_dir, std::string_view name,
                            const release_signing::ReleaseSigningKey* signer);

}  // namespace platform_sim::model

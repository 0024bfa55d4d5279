// The blob task handlers of the node agent and the rules around them: where a blob lies (a
// vault reference "vault://{blob_id}" or a legacy path relative to the storage root), how a
// path the platform names is kept inside the storage root, and the checks every task record
// passes before a handler touches the disk or the network.
//
// The handlers themselves are members of TunnelClient (declared in agent.hpp, defined in
// blob_handlers.cpp): `_store_blob` streams the blob straight into the vault's staging files
// (vault::SegmentWriter), checks its SHA-256 and has the vault record it; `_delete_blob` and `_return_blob` also serve the
// legacy layout (plain files and segmented manifests), which the node reads and deletes but
// never writes; a legacy location is reached through confined_files (no link below the root is
// followed, no folder is created for it). The storage root comes from _storage_root under its
// use rule (storage_root.hpp): a root whose disk is missing fails every task before it touches
// anything, and the vault folder is created only by a store. Every handler confirms its task
// itself and raises on any failure, with the message that task processing journals and
// reports. No temporary file outlives a handler.
//
// Thread-safety: the free functions below are pure apart from the file-system reads of
// `_ensure_inside_storage_root`; the handlers run on the agent thread only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/confined_files.hpp"
#include "support/json_values.hpp"

namespace tunnel_client {

inline constexpr std::string_view VAULT_REFERENCE_PREFIX = "vault://";
inline constexpr std::string_view MISSING_VAULT_KEY_MESSAGE =
    "Clé de coffre non reçue depuis la plateforme.";
inline constexpr std::string_view CHECKSUM_MISMATCH_MESSAGE =
    "Le checksum du blob reçu ne correspond pas au checksum attendu.";

// `target` made absolute with links resolved, when it is `root` itself or lies below it
// (`root` resolved alike); otherwise throws std::runtime_error with
// OUTSIDE_STORAGE_ROOT_MESSAGE. File-system errors of the resolution pass through.
std::filesystem::path _ensure_inside_storage_root(const std::filesystem::path& root,
                                                  const std::filesystem::path& target);

// "/api/servers/tasks/{id}/{action}" for a task number that is a positive JSON integer;
// anything else (text, fraction, zero, negative, null) throws std::runtime_error, so a value
// from the platform never shapes a request path.
std::string task_endpoint(const support::Json& task_id, std::string_view action);

// The task's `identifiant_blob`: a non-empty text without control characters; throws
// std::runtime_error otherwise.
std::string task_blob_id(const support::Json& task);

// Up to the first `count` characters (code points) of `blob_id`, each ASCII letter, digit,
// "-" or "_" kept and every other character replaced by "_", so that the result can stand in
// a file name without leaving its directory.
std::string file_name_safe_prefix(std::string_view blob_id, std::size_t count);

}  // namespace tunnel_client

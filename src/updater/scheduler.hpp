// The update scheduler: decides whether an announced update is to be installed, fetches and
// verifies its package, starts the update helper detached, and tells its caller (the agent,
// which then ends the node) that the update is scheduled.
//
// Guards, in order, each returning at once and leaving the update state map unchanged: no
// update URL ("skipped"/"no_update_url"); the running version is not lower than the requested
// one ("skipped"/"already_current"); the requested version is the blocked one and its block
// still runs ("blocked"/"blocked_version"); an earlier attempt at the same version stopped
// part-way ("pending"/"same_version_already_pending", no network activity). Then the stages
// "downloading", "downloaded" and "installing_scheduled" follow in the map; a manifest naming
// a version that is not newer brings it back to "idle" ("skipped"/
// "already_current_after_manifest"). Once the manifest names the version, a block whose delay
// is over, or that concerns an older version than this one, is lifted: the record is removed
// and the map's `blocked_update_*` keys emptied (see blocked_update.hpp).
//
// Only a package with a SHA-256 digest and in ZIP format is ever downloaded or handed to the
// helper: the helper can apply nothing else, and the node would end without an update. When
// the build carries the publisher's key, the manifest must also announce the package's size
// and the publisher's signature over version, platform key, digest and size
// (release_signature.hpp); a missing or wrong one raises ReleaseSignatureError before any
// download.
// Every failure is raised (the map keeps "downloading" or "downloaded" with the pending
// version, so the same version is not tried again until the node restarts).
//
// Each change of the map is also given to `on_progress`, so that the caller can show the
// stages where the owner sees them.
//
// Thread-safety: runs on the agent thread alone, one call at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json_values.hpp"

namespace updater {

using support::Json;

struct SchedulingResult {
    std::string status;  // "skipped", "blocked", "pending" or "scheduled"
    std::string reason;  // empty for "scheduled"
    std::optional<std::string> target_version;
    std::optional<std::string> package_path;
    long long helper_pid = 0;  // "scheduled": the process id of the update helper
};

// Receives each set of changes the scheduler makes to the update state map.
using UpdateProgressListener = std::function<void(const Json& changes)>;

SchedulingResult schedule_automatic_update(const std::string& update_url,
                                           const std::string& current_version,
                                           const std::optional<std::string>& target_version,
                                           const std::string& release_notes = "",
                                           const UpdateProgressListener& on_progress = {});

// Copies the installed helper into DOWNLOADS_DIR as "runtime-helper-{seconds}{suffix}" with
// its permission bits and times, mode 0755; returns the copy's path. The node runs the copy,
// so that the helper can replace the installed one.
std::filesystem::path _copy_runtime_helper_binary(const std::filesystem::path& helper_path);

// The helper's command line, packaged form, then "--updates-dir" and the update folder the node
// uses (UPDATES_DIR, which may be its private one), so that the helper keeps its backup and any
// blocked version where the node will look for them; "--signature" and the publisher's
// signature follow when one is given (a build that carries the update key), so that the helper
// checks it again, and "--restart-service" with the name of the Windows service the node runs
// as, so that the helper starts the service again rather than a node of its own.
std::vector<std::string> helper_command(const std::filesystem::path& helper_copy,
                                        const std::filesystem::path& package,
                                        const std::string& version, long long parent_pid,
                                        const std::filesystem::path& restart_executable,
                                        const std::filesystem::path& install_dir,
                                        const std::filesystem::path& updates_dir,
                                        const std::string& signature = "",
                                        const std::optional<std::string>& restart_service = {});

}  // namespace updater

// The update helper's apply: wait for the node to end, unpack the package into a temporary
// folder, find the software's files, back up what they replace, copy them into the install
// directory, run the dependency step, and start the node again, detached.
//
// The apply survives a power cut, a kill or a service stop at any point; its order on disk:
//   1. the rollback copy of every installed entry the payload replaces, in the install
//      directory's own apply folder ".quarvix-update/backup", each file and folder flushed;
//   2. the record "apply.json" at stage "copying" (version, entries written, whether each
//      existed), written whole and flushed: from here on the way back is known;
//   3. the copy, each file written whole under a temporary name and renamed over the installed
//      one, each folder flushed;
//   4. the record at stage "copied": from here on the way forward is known;
//   5. the rollback copy moved into BACKUPS_DIR/{UTC stamp} (rollback_move.hpp), the apply
//      folder removed (its record first) and the install directory flushed; only then the
//      node is started. A move or a removal that fails here (a full disk where the backups
//      lie) is journalled (WARNING) and left for the next start: the new node is started.
// A cut before 2 leaves the install untouched; between 2 and 4 the next start rolls back;
// after 4 it finishes (unfinished_apply.hpp).
//
// `run_update_helper` is the helper program's whole run once its command line is read: it
// applies, and on any failure records it (state map "error", journal line) and returns 1.
// A failure after the node has ended must not leave the owner with a broken install or a
// stopped node, so the helper then also recovers: it puts back every entry the copy touched
// (from the rollback copy, with the record set back to "copying" first so that a cut during
// the restore is rolled back too; from the backup folder once the rollback copy has moved
// there; from nowhere once a finish was left to the next start, since the rollback copy may
// then lie partly in both), records the version in the blocked update record (the node it
// restarts will not try that package again), and starts the previous node with the restart
// command. A node that never ended (the wait timed out) is left running, untouched.
//
// Under a service manager the helper is the service's main process while it runs (the node
// handed the service to it): it hands the service on to the node it starts, the new one or
// the previous one, and back to the node that never ended, so that the manager always
// follows the running node. Under the Windows service control manager the node ended as a
// stopped service instead, and the helper starts that service again (the new version, or the
// previous one after a failure); only one node runs at a time, since the helper starts the
// service only once the node's process is gone.
//
// The temporary folder ("stockage-update-*" in the system temporary directory) is removed on
// every path. Journal lines go to standard output (`_append_log`). Thread-safety: the helper
// is a single-threaded program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/service_notify.hpp"
#include "updater/apply_record.hpp"
#include "updater/helper_steps.hpp"

namespace updater {

// The values of the helper's command line, and the service manager the helper reports to.
// Empty optional paths count as not given.
struct ApplyRequest {
    std::filesystem::path package;
    std::string version;
    long long parent_pid = 0;
    std::optional<std::filesystem::path> python_executable;
    std::optional<std::filesystem::path> restart_script;
    std::optional<std::filesystem::path> restart_executable;
    std::filesystem::path install_dir;
    // "--restart-service": the Windows service the node ran as. The node is then started again
    // by starting that service through the service manager (which runs the service's own
    // executable, the one just put in place), never by the restart command.
    std::optional<std::string> restart_service;
    // Disabled when the helper runs outside a service manager.
    support::ServiceNotifier service;
    // "--signature": the publisher's signature of this release (release_signature.hpp). When
    // the build carries the update key, the helper checks it over the package file itself
    // (its SHA-256 and size), the version and this machine's platform key, once the node has
    // ended and before anything is unpacked; a missing or wrong one fails the apply.
    std::string signature;
};

// How far an apply went, for the recovery after a failure.
struct ApplyProgress {
    bool node_ended = false;  // the wait is over: the node is no longer running
    // This apply's rollback copy in the install directory, until its move to the backups is
    // tried.
    std::optional<std::filesystem::path> rollback_copy;
    // The record as last written, once it is on disk.
    std::optional<ApplyRecord> record;
    // The backup folder, once the rollback copy has moved into it.
    std::optional<std::filesystem::path> backup_dir;
    std::vector<TouchedEntry> touched;  // install entries the copy began to write
};

// Raises on any failure; `progress` (when given) tells how far it went.
void apply_update_and_restart(const ApplyRequest& request, ApplyProgress* progress = nullptr,
                              int wait_timeout_seconds = 60);

// 0 when the package was applied and the node started again; 1 on any failure.
int run_update_helper(const ApplyRequest& request, int wait_timeout_seconds = 60);

}  // namespace updater

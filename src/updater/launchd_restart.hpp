// Starting the node again through launchd, the service manager of macOS, after an update.
//
// launchd gives a job no way to hand itself over to another process: once the node it started
// has ended, a node that the helper started itself would run outside the job (launchd would
// neither restart it after a crash nor stop it), and a job kept alive regardless of the exit
// status would be started again by launchd while the helper is still replacing the files, next
// to the node the helper starts. The node's launchd job (packaging/macos) therefore keeps the
// node alive only after a failed exit, and names a file among its WatchPaths, which it also
// passes to the node as QUARVIX_LAUNCHD_RESTART_FILE: the helper, which inherits the node's
// environment, writes that file once the install is whole instead of starting a node, and
// launchd starts the job's node. Exactly one node then runs, the job's.
//
// Thread-safety: reads the environment; call from the helper's one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace updater {

inline constexpr const char* LAUNCHD_RESTART_FILE_VARIABLE = "QUARVIX_LAUNCHD_RESTART_FILE";

// The file launchd watches, when this process runs for a launchd job that names one; nullopt
// when the variable is absent or empty. A path that is not absolute raises std::runtime_error:
// the job is misconfigured, and starting a node beside the job's is what must not happen.
std::optional<std::filesystem::path> launchd_restart_file();

// Writes `file` anew, owner-only, with a line naming `version` and the time, through a new file
// renamed over it (a link there is replaced, never followed): launchd then starts the job.
// Raises std::filesystem::filesystem_error or std::system_error with the system's text when
// it cannot be written.
void request_launchd_restart(const std::filesystem::path& file, const std::string& version);

}  // namespace updater

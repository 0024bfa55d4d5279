#include "updater/update_apply.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/service_control.hpp"
#include "updater/apply_temporary_folder.hpp"
#include "updater/ascii_case.hpp"
#include "updater/blocked_update.hpp"
#include "updater/launchd_restart.hpp"
#include "updater/platform_descriptor.hpp"
#include "updater/process.hpp"
#include "updater/release_signature.hpp"
#include "updater/unfinished_apply.hpp"
#include "updater/update_log.hpp"
#include "updater/update_recovery.hpp"
#include "updater/update_state.hpp"
#include "updater/zip_extract.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int kTempFolderAttempts = 8;

// A new owner-only folder "stockage-update-{pid}-{random}" in the system temporary directory,
// removed with its content when the object goes (errors ignored there: call remove() to see
// them). One a killed helper left is swept by the next (apply_temporary_folder.hpp).
class TemporaryFolder {
  public:
    TemporaryFolder() {
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < kTempFolderAttempts; ++attempt) {
            fs::path candidate = base / new_apply_temporary_folder_name();
            if (fs::create_directory(candidate)) {
                support::files::secure_dir(candidate);
                path_ = std::move(candidate);
                return;
            }
        }
        throw fs::filesystem_error("Dossier temporaire impossible à créer", base,
                                   std::make_error_code(std::errc::file_exists));
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& path() const { return path_; }
    std::error_code remove() {
        std::error_code error;
        fs::remove_all(path_, error);
        if (!error) {
            path_.clear();
        }
        return error;
    }

  private:
    fs::path path_;
};

// How long the helper waits for the service manager to take a hand-over in before it ends.
constexpr auto kHandOverWait = std::chrono::seconds(5);

void report_unrestored(int left, const fs::path& copy) {
    if (left > 0) {
        _append_log(fmt::format("Restauration incomplète: {} élément(s) n'ont pas pu être "
                                "remis en place depuis {}.",
                                left, copy.string()),
                    "ERROR", "UPDATE");
    }
}

// Makes process `pid` the service's main process, and waits until the manager has read it:
// once this helper has ended, a manager that had not would take the service for ended.
void hand_service_to(const support::ServiceNotifier& service, long long pid) {
    if (service.hand_over_to(pid)) {
        service.wait_until_received(kHandOverWait);
    }
}

// Starts the node again once the install is whole: the Windows service through the service
// manager, the launchd job through the file it watches, else `command` detached, with the
// service (of a POSIX manager) handed to it.
void start_node(const ApplyRequest& request, const std::vector<std::string>& command) {
    if (request.restart_service && !request.restart_service->empty()) {
        support::service_control::start_service(*request.restart_service);
        return;
    }
    if (const auto watched = launchd_restart_file()) {
        request_launchd_restart(*watched, request.version);
        return;
    }
    const long long node_pid = _spawn_detached(command, request.install_dir);
    hand_service_to(request.service, node_pid);
}

// Puts back the entries the copy touched, from wherever the rollback copy is now. While it is
// in the install directory, the record is set back to "copying" first, so that a cut during the
// restore is rolled back at the next start rather than finished; once every entry is back the
// apply folder goes. An entry that cannot be put back leaves the folder for the next start.
void put_back_previous_version(const fs::path& install_dir, const ApplyProgress& progress) {
    if (!progress.rollback_copy) {
        if (!progress.touched.empty() && progress.backup_dir) {
            report_unrestored(
                restore_touched_entries(install_dir, *progress.backup_dir, progress.touched),
                *progress.backup_dir);
        }
        return;
    }
    try {
        if (progress.record && progress.record->stage != ApplyStage::copying) {
            ApplyRecord undoing = *progress.record;
            undoing.stage = ApplyStage::copying;
            write_apply_record(install_dir, undoing);
        }
        const int left =
            restore_touched_entries(install_dir, *progress.rollback_copy, progress.touched);
        report_unrestored(left, *progress.rollback_copy);
        if (left == 0) {
            remove_apply_folder(install_dir);
        }
    } catch (const std::exception& failure) {
        _append_log(fmt::format("Restauration incomplète: {}", failure.what()), "ERROR", "UPDATE");
    }
}

// Puts back what the failed apply changed, blocks its version and starts the previous node.
void recover_after_failure(const ApplyRequest& request, const ApplyProgress& progress,
                           const std::string& error) {
    if (!progress.node_ended) {
        // The node still runs, and nothing was touched: it is the service's main process again.
        if (process_exists(request.parent_pid)) {
            hand_service_to(request.service, request.parent_pid);
        }
        return;
    }
    put_back_previous_version(request.install_dir, progress);
    try {
        const BlockedUpdate blocked = record_blocked_update(BlockedUpdate{request.version, error});
        _append_log(fmt::format("Version {} bloquée jusqu'au {}: elle ne sera pas réinstallée "
                                "automatiquement d'ici là, sauf si une version plus récente est "
                                "annoncée.",
                                request.version, support::local_timestamp(blocked.until)),
                    "WARNING", "UPDATE");
    } catch (const std::exception& failure) {
        _append_log(
            fmt::format("Blocage de la version {} impossible: {}", request.version, failure.what()),
            "ERROR", "UPDATE");
    }
    try {
        start_node(request, _restart_command(request.python_executable, request.restart_script,
                                             request.restart_executable));
        _append_log("Redémarrage de la version précédente du logiciel.", "INFO", "UPDATE");
    } catch (const std::exception& failure) {
        _append_log(
            fmt::format("Redémarrage de la version précédente impossible: {}", failure.what()),
            "ERROR", "UPDATE");
    }
}

}  // namespace

void apply_update_and_restart(const ApplyRequest& request, ApplyProgress* progress,
                              int wait_timeout_seconds) {
    ApplyProgress local_progress;
    ApplyProgress& done = progress != nullptr ? *progress : local_progress;
    const std::string& version = request.version;

    _update_runtime_state(Json{
        {"auto_update_stage", "applying"},
        {"auto_update_message", fmt::format("Application locale de la mise à jour {}.", version)},
        {"last_update_error", ""}});
    _append_log(fmt::format("Début d'application de la mise à jour {}.", version), "INFO",
                "UPDATE");

    _wait_for_process_exit(request.parent_pid, wait_timeout_seconds);
    done.node_ended = true;

    if (to_lower_ascii(request.package.extension().string()) != ".zip") {
        throw std::runtime_error(
            "Seules les archives ZIP sont supportées pour la mise à jour automatique.");
    }

    if (!release_public_key().empty()) {
        check_release_signature(ReleaseFacts{version, current_platform_descriptor().key,
                                             support::crypto::sha256_file_hex(request.package),
                                             fs::file_size(request.package)},
                                request.signature);
    }

    TemporaryFolder temporary;
    const fs::path extraction_root = temporary.path() / "payload";
    fs::create_directory(extraction_root);
    extract_zip_archive(request.package, extraction_root);
    const fs::path payload_root = _locate_payload_root(extraction_root);
    // Made before anything is touched, so that an update folder that cannot be used fails the
    // apply while the install is still whole.
    const fs::path backup_dir = _new_backup_folder();
    ApplyRecord record{version, ApplyStage::copying,
                       _payload_entries(request.install_dir, payload_root)};
    done.rollback_copy = _backup_current_files(request.install_dir, payload_root);
    write_apply_record(request.install_dir, record);
    done.record = record;
    _copy_payload_tree(payload_root, request.install_dir, &done.touched);
    record.stage = ApplyStage::copied;
    write_apply_record(request.install_dir, record);
    done.record = record;
    _install_dependencies_if_needed(request.python_executable, request.install_dir);
    // Chosen while the rollback copy is still at hand: without a command the apply is undone.
    const std::vector<std::string> restart_command = _restart_command(
        request.python_executable, request.restart_script, request.restart_executable);
    // From "copied" on the apply only goes forward: the new version is whole. A rollback copy
    // that cannot be moved to the backups (a full disk there) or an apply folder that cannot be
    // cleared is left for the next start to finish, and the new node is started all the same.
    fs::path saved_in = backup_dir;
    try {
        finish_apply(request.install_dir, backup_dir);
        done.backup_dir = backup_dir;
    } catch (const std::exception& failure) {
        _append_log(finish_postponed_message(version, request.install_dir, failure.what()),
                    "WARNING", "UPDATE");
        std::error_code unreadable;
        if (fs::exists(fs::symlink_status(*done.rollback_copy, unreadable))) {
            saved_in = *done.rollback_copy;
        }
    }
    // Moved, or left for the next start to move: from here no failure restores from it.
    done.rollback_copy.reset();
    if (const std::error_code error = temporary.remove()) {
        // The update itself is in place: a leftover in the temporary directory is no reason to
        // undo it.
        _append_log(fmt::format("Dossier temporaire non supprimé ({}): {}",
                                temporary.path().string(), error.message()),
                    "WARNING", "UPDATE");
    }

    _update_runtime_state(
        Json{{"auto_update_stage", "applied"},
             {"auto_update_message",
              fmt::format("Mise à jour {} appliquée. Redémarrage du logiciel.", version)},
             {"last_applied_version", version},
             {"pending_update_version", ""},
             {"blocked_update_version", ""},
             {"last_update_error", ""}});
    clear_blocked_update();
    _append_log(
        fmt::format("Mise à jour {} appliquée. Sauvegarde locale: {}.", version, saved_in.string()),
        "INFO", "UPDATE");

    start_node(request, restart_command);
}

int run_update_helper(const ApplyRequest& request, int wait_timeout_seconds) {
    ApplyProgress progress;
    try {
        apply_update_and_restart(request, &progress, wait_timeout_seconds);
        return 0;
    } catch (const std::exception& failure) {
        const std::string error = failure.what();
        _update_runtime_state(Json{{"auto_update_stage", "error"},
                                   {"auto_update_message", "Échec de la mise à jour automatique."},
                                   {"last_update_error", error},
                                   {"pending_update_version", ""}});
        _append_log(fmt::format("Échec de la mise à jour automatique: {}", error), "ERROR",
                    "UPDATE");
        recover_after_failure(request, progress, error);
        return 1;
    }
}

}  // namespace updater

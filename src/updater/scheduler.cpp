#include "updater/scheduler.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "runtime_paths.hpp"
#include "support/service_control.hpp"
#include "support/text.hpp"
#include "updater/blocked_update.hpp"
#include "updater/file_copy.hpp"
#include "updater/package_download.hpp"
#include "updater/process.hpp"
#include "updater/release_signature.hpp"
#include "updater/update_clock.hpp"
#include "updater/update_descriptor.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"
#include "updater/update_state.hpp"
#include "updater/version_compare.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Stages in which an attempt at a version is under way, or stopped part-way.
constexpr std::array<std::string_view, 4> kPendingStages = {"applying", "downloaded", "downloading",
                                                            "installing_scheduled"};

// Blank text counts as absent: " 1.2 " gives "1.2" and "  " gives nullopt. Keys that this code
// clears by writing "" therefore read back as no value.
std::optional<std::string> trimmed_or_absent(const std::string& text) {
    std::string trimmed = support::trim(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> map_text(const Json& state, std::string_view key) {
    return trimmed_or_absent(support::as_text(support::member(state, key)));
}

SchedulingResult result_of(std::string status, std::string reason,
                           std::optional<std::string> target_version = std::nullopt,
                           std::optional<std::string> package_path = std::nullopt) {
    return SchedulingResult{std::move(status), std::move(reason), std::move(target_version),
                            std::move(package_path)};
}

// "idle" is not in the list, so a version left in the map beside that stage does not hold back a
// new attempt.
bool is_pending_stage(const std::string& stage) {
    for (std::string_view pending : kPendingStages) {
        if (stage == pending) {
            return true;
        }
    }
    return false;
}

// The block's end as the map holds it; a block without a known end stays in force.
double block_end(const Json& state) {
    // Lifting a block writes null here, which reads as infinity; that has no effect, since the
    // blocked version is emptied in the same change and the end is only used with a version.
    const Json* until = support::member(state, "blocked_update_until");
    return until != nullptr && until->is_number() ? until->get<double>()
                                                  : std::numeric_limits<double>::infinity();
}

// The extension comes with its dot, so "helper.exe" gives ".exe" and can be appended to the copy's
// name as it is.
std::string helper_suffix(const fs::path& helper_path) {
    const std::string extension = helper_path.extension().string();
    if (!extension.empty()) {
        return extension;
    }
#ifdef _WIN32
    return ".exe";
#else
    return "";
#endif
}

}  // namespace

fs::path _copy_runtime_helper_binary(const fs::path& helper_path) {
    const fs::path folder = DOWNLOADS_DIR();
    _ensure_dir(folder);
    // The time in whole seconds tells copies of different attempts apart; two copies made within
    // the same second would share one name.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const fs::path copy =
        folder / fmt::format("runtime-helper-{}{}", seconds, helper_suffix(helper_path));
    copy_file_with_metadata(helper_path, copy);
    // A refused mode change is ignored rather than thrown: the copy already carries the metadata
    // of the installed helper, and the change only widens who may read and run it.
    std::error_code ignored;
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ignored);
    return copy;
}

std::vector<std::string> helper_command(const fs::path& helper_copy, const fs::path& package,
                                        const std::string& version, long long parent_pid,
                                        const fs::path& restart_executable,
                                        const fs::path& install_dir, const fs::path& updates_dir,
                                        const std::string& signature,
                                        const std::optional<std::string>& restart_service) {
    std::vector<std::string> command = {helper_copy.string(),
                                        "apply",
                                        "--package",
                                        package.string(),
                                        "--version",
                                        version,
                                        "--parent-pid",
                                        std::to_string(parent_pid),
                                        "--restart-executable",
                                        restart_executable.string(),
                                        "--install-dir",
                                        install_dir.string(),
                                        "--updates-dir",
                                        updates_dir.string()};
    if (!signature.empty()) {
        command.insert(command.end(), {"--signature", signature});
    }
    if (restart_service) {
        command.insert(command.end(), {"--restart-service", *restart_service});
    }
    return command;
}

SchedulingResult schedule_automatic_update(const std::string& update_url,
                                           const std::string& current_version,
                                           const std::optional<std::string>& target_version,
                                           const std::string& release_notes,
                                           const UpdateProgressListener& on_progress) {
    const auto record = [&on_progress](const Json& changes) {
        _update_runtime_state(changes);
        if (on_progress) {
            on_progress(changes);
        }
    };

    const Json state = _load_runtime_state();
    const std::optional<std::string> requested = trimmed_or_absent(target_version.value_or(""));
    // Two versions that compare equal are one version, whatever their texts ("1.2" and
    // "1.2.0"): a blocked version is not tried again under another spelling while its block
    // runs.
    const std::optional<std::string> blocked = map_text(state, "blocked_update_version");
    const double blocked_until = block_end(state);
    const double now = update_clock_now();

    if (support::trim(update_url).empty()) {
        return result_of("skipped", "no_update_url");
    }
    if (requested && compare_versions(current_version, *requested) >= 0) {
        return result_of("skipped", "already_current");
    }
    if (blocked && requested &&
        block_decision(*blocked, blocked_until, *requested, now) == BlockDecision::in_force) {
        return result_of("blocked", "blocked_version");
    }
    const std::optional<std::string> pending = map_text(state, "pending_update_version");
    const std::string stage = support::as_text(support::member(state, "auto_update_stage"));
    if (pending && requested && *pending == *requested && is_pending_stage(stage)) {
        return result_of("pending", "same_version_already_pending", pending);
    }

    record(Json{{"auto_update_stage", "downloading"},
                {"auto_update_message", "Téléchargement automatique de la mise à jour en cours."},
                {"last_update_error", ""},
                {"pending_update_version", requested.value_or("")}});

    const UpdateDescriptor descriptor =
        resolve_update_descriptor(update_url, requested, release_notes);
    const std::optional<std::string> effective =
        descriptor.target_version ? descriptor.target_version : requested;
    if (!effective) {
        throw std::runtime_error("Impossible de déterminer la version cible de la mise à jour.");
    }
    const std::string& version = *effective;
    if (compare_versions(current_version, version) >= 0) {
        record(Json{{"auto_update_stage", "idle"},
                    {"auto_update_message", "La version locale est déjà à jour."},
                    {"pending_update_version", ""}});
        return result_of("skipped", "already_current_after_manifest");
    }
    if (blocked) {
        const BlockDecision decision = block_decision(*blocked, blocked_until, version, now);
        if (decision == BlockDecision::in_force) {
            // The announcement named another text for a version whose apply already failed.
            record(Json{{"auto_update_stage", "idle"}, {"pending_update_version", ""}});
            return result_of("blocked", "blocked_version");
        }
        if (decision == BlockDecision::expired || decision == BlockDecision::newer_version) {
            clear_blocked_update();
            record(Json{{"blocked_update_version", ""},
                        {"blocked_update_reason", ""},
                        {"blocked_update_until", nullptr}});
            _append_log(
                decision == BlockDecision::expired
                    ? fmt::format("Blocage de la version {} levé: le délai est écoulé.", *blocked)
                    : fmt::format("Blocage de la version {} levé: la version {} est "
                                  "annoncée.",
                                  *blocked, version),
                "INFO", "UPDATE");
        }
    }
    if (!descriptor.sha256) {
        throw std::runtime_error(
            "Le manifeste de mise à jour n'indique aucun checksum SHA-256 pour le package: "
            "installation refusée.");
    }
    if (descriptor.format != "zip") {
        throw std::runtime_error(fmt::format(
            "Format de package « {} » refusé: seules les archives ZIP sont supportées pour la "
            "mise à jour automatique.",
            descriptor.format));
    }

    // With the build's key, only the publisher's signed release goes on, before any download.
    const bool signed_updates = !release_public_key().empty();
    if (signed_updates) {
        if (!descriptor.size) {
            throw ReleaseSignatureError(fmt::format(
                "Mise à jour {} refusée: le manifeste n'indique pas la taille du package, que la "
                "signature de l'éditeur couvre.",
                version));
        }
        check_release_signature(
            ReleaseFacts{version, descriptor.platform.key, *descriptor.sha256, *descriptor.size},
            descriptor.signature);
    }

    const fs::path package = download_update_package(descriptor);
    record(Json{{"auto_update_stage", "downloaded"},
                {"auto_update_message",
                 fmt::format("Package {} téléchargé. Installation planifiée.", version)},
                {"pending_update_version", version},
                {"last_downloaded_version", version},
                {"update_downloaded_package", package.string()},
                {"last_update_manifest_url",
                 descriptor.manifest_url.empty() ? update_url : descriptor.manifest_url},
                {"release_notes",
                 descriptor.release_notes.empty() ? release_notes : descriptor.release_notes}});

    const fs::path install_dir = update_install_dir();
    const fs::path installed_helper = install_dir / runtime_paths::updater_executable_name();
    std::error_code missing;
    if (!fs::is_regular_file(installed_helper, missing)) {
        throw std::runtime_error(
            fmt::format("Helper de mise à jour introuvable: {}", installed_helper.string()));
    }
    const fs::path helper_copy = _copy_runtime_helper_binary(installed_helper);
    const long long helper_pid = _spawn_detached(
        helper_command(helper_copy, package, version, current_process_id(),
                       runtime_paths::current_executable_path(), install_dir, UPDATES_DIR(),
                       signed_updates ? descriptor.signature : std::string(),
                       support::service_control::service_name()),
        install_dir);
    _append_log(fmt::format("Mise à jour automatique {} téléchargée pour {}. Redémarrage planifié.",
                            version, descriptor.platform.key),
                "INFO", "UPDATE");
    record(Json{
        {"auto_update_stage", "installing_scheduled"},
        {"auto_update_message",
         fmt::format("Mise à jour {} planifiée. Redémarrage automatique du logiciel.", version)},
        {"pending_update_version", version}});
    SchedulingResult scheduled = result_of("scheduled", "", version, package.string());
    scheduled.helper_pid = helper_pid;
    return scheduled;
}

}  // namespace updater

// quarvix-updater: the update helper program. Reads its command line, removes the temporary
// folders that killed helpers left (apply_temporary_folder), settles an apply that an earlier
// run left unfinished in the install directory (unfinished_apply), then hands the apply to
// `run_update_helper` (update_apply), whose result is the exit status.
//
// Options beyond the seven of the packaged command line: "--updates-dir", the update folder the
// node uses (its backups and blocked version go there; without it the helper finds the folder
// from its environment, as the node does), "--signature", the publisher's signature of the
// release, which a build carrying the update key requires and checks, and "--restart-service",
// the Windows service to start again instead of the restart command.
//
// The sub-commands "service-setup" and "service-stop" are the Windows installer's: once it has
// registered the service it sets the service up (service_control.hpp: recovery actions, the
// service account's rights on the service and on the install directory); before it replaces or
// removes the executables it stops the service and waits for its process to end.
//
// Exit statuses: 0 the package was applied and the node started again, or the service set up
// or stopped; 1 the apply, the set-up or the stop failed; 2 a malformed command line (no sub-command or an unknown
// one, an unknown option, a required option missing, a "--parent-pid" that is not an
// integer), reported on standard error with the usage.
#include <CLI/CLI.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "support/console.hpp"
#include "support/process_hardening.hpp"
#include "support/service_control.hpp"
#include "support/service_notify.hpp"
#include "updater/apply_temporary_folder.hpp"
#include "updater/unfinished_apply.hpp"
#include "updater/update_apply.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"

namespace {

constexpr int kMalformedCommandLine = 2;
// The service's wind-down reports a hint of 15 s; twice that before the installer goes on.
constexpr std::chrono::seconds kServiceStopLimit{30};

std::optional<std::filesystem::path> optional_path(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

// Runs one of the installer's sub-commands: 0 when it is done, 1 with its reason on standard
// error when it fails.
template <typename Step>
int installer_step(Step step) {
    try {
        step();
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "quarvix-updater: " << failure.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The helper inherits the node's environment, which may hold its tokens: no core dump.
    support::process_hardening::disable_crash_dumps();
    support::console::use_utf8_output();
    CLI::App app{"Helper de mise à jour automatique du serveur de stockage."};
    app.require_subcommand(1, 1);
    app.failure_message(CLI::FailureMessage::help);
    CLI::App* apply = app.add_subcommand("apply", "Applique un package de mise à jour téléchargé.");

    std::string package;
    std::string version;
    long long parent_pid = 0;
    std::string python_executable;
    std::string restart_script;
    std::string restart_executable;
    std::string install_dir;
    std::string restart_service;
    apply->add_option("--package", package, "Package de mise à jour téléchargé")->required();
    apply->add_option("--version", version, "Version installée par le package")->required();
    apply->add_option("--parent-pid", parent_pid, "Processus du serveur à attendre (0: aucun)")
        ->required();
    apply->add_option("--python-executable", python_executable,
                      "Interpréteur des dépendances et du redémarrage par script");
    apply->add_option("--restart-script", restart_script, "Script qui redémarre le serveur");
    apply->add_option("--restart-executable", restart_executable,
                      "Exécutable qui redémarre le serveur (prioritaire sur le script)");
    apply->add_option("--restart-service", restart_service,
                      "Service Windows à redémarrer (prioritaire sur l'exécutable)");
    apply->add_option("--install-dir", install_dir, "Dossier d'installation à mettre à jour")
        ->required();
    std::string updates_dir;
    apply->add_option("--updates-dir", updates_dir,
                      "Dossier de mise à jour du serveur (sauvegardes, version bloquée)");
    std::string signature;
    apply->add_option("--signature", signature,
                      "Signature de l'éditeur pour ce package (Base64, Ed25519)");

    CLI::App* setup = app.add_subcommand(
        "service-setup", "Règle le service Windows installé (réservé à l'installateur).");
    std::string service_name;
    std::string service_install_dir;
    setup->add_option("--service", service_name, "Nom du service")->required();
    setup->add_option("--install-dir", service_install_dir, "Dossier d'installation")->required();
    std::string dashboard_user;
    setup->add_option("--dashboard-user", dashboard_user,
                      "Compte qui pourra ouvrir le tableau de bord (celui qui installe)");

    CLI::App* stop = app.add_subcommand(
        "service-stop",
        "Arrête le service Windows et attend la fin de son programme (réservé à l'installateur).");
    std::string stopped_service;
    stop->add_option("--service", stopped_service, "Nom du service")->required();
    std::string service_executable;
    stop->add_option("--executable", service_executable, "Programme du service")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return kMalformedCommandLine;
    }

    if (setup->parsed()) {
        return installer_step([&] {
            support::service_control::set_up_installed_service(service_name, service_install_dir,
                                                               dashboard_user);
        });
    }
    if (stop->parsed()) {
        return installer_step([&] {
            support::service_control::stop_service_and_wait(
                stopped_service, std::filesystem::path(service_executable), kServiceStopLimit);
        });
    }

    // Up to 1 GiB each: gone before this apply extracts its own.
    updater::sweep_apply_temporary_folders();
    // The node's own update folder, checked as any update folder is when it is used.
    if (!updates_dir.empty()) {
        updater::use_update_locations(updates_dir, {});
    }
    // A cut during an earlier apply is finished or rolled back before this one looks at the
    // install directory.
    const updater::SettledApply settled = updater::settle_unfinished_apply(install_dir);
    if (!settled.message.empty()) {
        updater::_append_log(settled.message, settled.level, "UPDATE");
    }

    updater::ApplyRequest request;
    request.package = package;
    request.version = version;
    request.parent_pid = parent_pid;
    request.python_executable = optional_path(python_executable);
    request.restart_script = optional_path(restart_script);
    request.restart_executable = optional_path(restart_executable);
    request.install_dir = install_dir;
    if (!restart_service.empty()) {
        request.restart_service = restart_service;
    }
    // The node that started this helper handed the service to it (under a service manager).
    request.service = support::ServiceNotifier::from_environment();
    request.signature = signature;
    return updater::run_update_helper(request);
}

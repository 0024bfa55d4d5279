// quarvix-server: the storage-node agent. Takes no command-line arguments and ignores any,
// but for `--version` alone, which prints "quarvix-server version X.Y.Z" and exits with status 0
// before anything else runs (no settle, no settings, no file touched).
//
// Start-up order: first an update apply left unfinished by a power cut, a kill or a service
// stop is settled (finished or rolled back, updater/unfinished_apply.hpp), before anything
// else touches the install directory; when a rollback put back the node's own executable, the
// node starts afresh from it (same process id on POSIX systems), so that it never runs a mix of
// two versions. Then the node core (settings, stores, journal; the settle's journal line is
// written into it), then the one TunnelClient, whose
// agent thread starts at once, then the dashboard, served on the main thread on
// 127.0.0.1:5040 (or the port of QUARVIX_DASHBOARD_PORT); when QUARVIX_METRICS_LISTEN is set,
// the metrics listener is bound before the agent starts and serves on a thread of its own. The
// process ends when the dashboard
// server ends: SIGINT or SIGTERM stop it cleanly (exit status 0). The agent thread does not
// keep the process alive: it is asked to stop and given a short while to finish its pass.
//
// Under a service manager (systemd, Type=notify) the node reports READY once the dashboard
// listens, feeds the watchdog from the agent loop, and hands the service to the update helper
// before it ends for an update.
//
// Started by the Windows service control manager, the node runs on the manager's service thread
// instead: the manager's stop acts as SIGTERM, "running" is reported once the dashboard
// listens and "stopped" with the exit status just before the process ends. For an update it
// ends as a clean stop, and its helper starts the service again through the manager.
//
// Exit statuses: 0 after a stop signal; 2 when a QUARVIX_ setting is malformed (the metrics
// listener's TLS files included); 3 when the dashboard cannot listen on its port (for instance,
// another node already runs) or the metrics listener on its address; 1 for any
// other start-up failure. Each failure is explained on standard error.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "agent/node_core.hpp"
#include "build_version.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/settings_file.hpp"
#include "node_state/state_store.hpp"
#include "runtime_paths.hpp"
#include "notifications/node_notifications.hpp"
#include "owner_insight/history_location.hpp"
#include "server_config_web/dashboard_server.hpp"
#include "server_config_web/metrics_listener.hpp"
#include "server_config_web/stop_signals.hpp"
#include "support/console.hpp"
#include "support/descriptor_limit.hpp"
#include "support/process_hardening.hpp"
#include "support/service_control.hpp"
#include "support/service_notify.hpp"
#include "updater/process.hpp"
#include "updater/unfinished_apply.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"

namespace {

constexpr int kExitMalformedSetting = 2;
constexpr int kExitCannotListen = 3;
// How long the agent gets to finish its current pass once the dashboard has ended; a pass
// that waits on the platform longer than this is cut short with the process.
constexpr auto kAgentWindDown = std::chrono::seconds(3);
// How long the node waits for its service manager to take the hand-over to the update helper.
constexpr auto kHandOverWait = std::chrono::seconds(5);
// How long a node started as a Windows service runs before it takes an automatic update: as
// long as the installer waits for a service it started to report running.
constexpr auto kServiceUpdateHold = std::chrono::seconds(30);

// Stops the agent and waits for its thread a bounded time. When the thread is done the process
// ends the usual way; otherwise it ends at once, without waiting for a network time-out (the
// vault and every file the agent writes survive an abrupt end).
[[noreturn]] void end_process(std::unique_ptr<tunnel_client::TunnelClient> agent, int status) {
    agent->stop();
    support::service_control::report_stopped(status);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread wind_down([&agent, &done] {
        agent.reset();
        // After the agent: no pass hands it alerts any more. Within the same bounded wait.
        tunnel_client::stop_node_notifications();
        done.set_value();
    });
    if (finished.wait_for(kAgentWindDown) == std::future_status::ready) {
        wind_down.join();
        std::exit(status);
    }
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

// What the node tells its service manager (systemd with Type=notify), when it runs under one:
// READY once the dashboard listens; WATCHDOG=1 while the agent's passes end, and from the
// progress of a long transfer, at most every few seconds; MAINPID of the update helper before
// the node ends for an update. Outside a service manager nothing is sent.
tunnel_client::ServiceManagerHooks service_hooks(const support::ServiceNotifier& service,
                                                 std::optional<support::WatchdogFeeder>& feeder) {
    tunnel_client::ServiceManagerHooks hooks;
    if (support::service_control::service_name()) {
        // The Windows service: the helper starts it again through the manager once it has
        // applied, so this process ends as a clean stop, which no recovery action restarts.
        hooks.handing_over = [](long long) { support::service_control::report_stopped(0); };
        // The installer starts the service and waits up to 30 s to see it running: an update
        // taken at once would end the node before that, and the install would be rolled back.
        hooks.hold_updates_after_start = kServiceUpdateHold;
        return hooks;
    }
    if (!service.enabled()) {
        return hooks;
    }
    if (const auto interval = service.watchdog_interval()) {
        feeder.emplace([&service] { service.keep_alive(); }, support::keep_alive_gap(*interval));
        hooks.alive = [&feeder] { feeder->feed(); };
        hooks.stopped = [&service] { service.stop_watchdog(); };
    }
    hooks.handing_over = [&service](long long helper_pid) {
        // The helper must be the main process before this one ends, or the manager would take
        // the service for ended.
        if (service.hand_over_to(helper_pid)) {
            service.wait_until_received(kHandOverWait);
        }
    };
    return hooks;
}

// A journal line of the settle, for the node's journal once it exists.
struct SettleNote {
    std::string level;
    std::string message;
};

// Carries the settle's line across the fresh start that follows a rollback of the node's own
// executable: "{LEVEL}\t{message}". Taken out of the environment at once, so that no process
// this node starts inherits it.
constexpr const char* kSettleNoteVariable = "QUARVIX_SETTLED_UPDATE_NOTE";

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    (void)::_putenv_s(name, value.c_str());  // an empty value removes the entry
#else
    if (value.empty()) {
        (void)::unsetenv(name);
    } else {
        (void)::setenv(name, value.c_str(), 1);
    }
#endif
}

std::optional<SettleNote> take_carried_settle_note() {
    const char* value = std::getenv(kSettleNoteVariable);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string text = value;
    set_environment(kSettleNoteVariable, "");
    const std::size_t tab = text.find('\t');
    if (tab == std::string::npos) {
        return std::nullopt;
    }
    SettleNote note{text.substr(0, tab), text.substr(tab + 1)};
    if (note.level != "INFO" && note.level != "WARNING" && note.level != "ERROR") {
        return std::nullopt;
    }
    return note;
}

// True when `settled` put back or removed the top-level entry that holds the running executable.
bool changed_running_executable(const updater::SettledApply& settled,
                                const std::filesystem::path& install_dir,
                                const std::filesystem::path& executable) {
    const std::filesystem::path relative = executable.lexically_relative(install_dir);
    if (relative.empty() || *relative.begin() == "..") {
        return false;
    }
    const std::string top = relative.begin()->string();
    return std::find(settled.changed_entries.begin(), settled.changed_entries.end(), top) !=
           settled.changed_entries.end();
}

// Settles an apply that was cut part-way; its line goes to standard output now and is returned
// for the node's journal. After a rollback that put back this very executable, starts it afresh
// instead of returning (the line then travels in kSettleNoteVariable). On Windows a running
// executable cannot be renamed over: a rollback that must put back the node's own file fails
// there, is journalled (ERROR) and is left for the next start of the helper or the node.
std::optional<SettleNote> settle_unfinished_update(int argc, char** argv) {
    std::optional<SettleNote> note = take_carried_settle_note();
    const std::filesystem::path install_dir = updater::update_install_dir();
    // Taken before the settle: once the file is replaced, the running image has no path.
    const std::filesystem::path executable = runtime_paths::current_executable_path();
    const updater::SettledApply settled = updater::settle_unfinished_apply(install_dir);
    if (settled.message.empty()) {
        return note;
    }
    updater::_append_log(settled.message, settled.level, "UPDATE");
    if (settled.action == updater::SettleAction::rolled_back &&
        changed_running_executable(settled, install_dir, executable)) {
        set_environment(kSettleNoteVariable, settled.level + "\t" + settled.message);
        std::cout.flush();
        updater::restart_in_place(executable, std::vector<std::string>(argv, argv + argc));
    }
    return SettleNote{settled.level, settled.message};
}

[[noreturn]] void launch_server(const std::optional<SettleNote>& settle_note) {
    // A stop asked for while the node starts (before the dashboard watches for it) ends it
    // cleanly once the dashboard is up, rather than killing it part-way through its start.
    server_config_web::hold_stop_signals();
    tunnel_client::load_node_core();
    if (settle_note) {
        tunnel_client::append_log(settle_note->message, settle_note->level, "UPDATE");
    }
    // Taken before any thread starts: it hands the watchdog on through the environment.
    const support::ServiceNotifier service = support::ServiceNotifier::take_from_environment();
    std::optional<support::WatchdogFeeder> watchdog_feeder;
    // The owner's notifications: a worker of their own, fed by the agent's passes.
    const auto history_file =
        tunnel_client::history_file_for(tunnel_client::current_history_folder_sources());
    tunnel_client::start_node_notifications(
        tunnel_client::settings().NOTIFICATIONS,
        history_file ? std::optional(history_file->parent_path()) : std::nullopt);
    tunnel_client::TunnelClient::Options options;
    options.service = service_hooks(service, watchdog_feeder);
    auto agent = std::make_unique<tunnel_client::TunnelClient>(std::move(options));
    // Bound before the agent starts, so that a bad certificate or a taken address stops start-up
    // before the node does anything.
    std::unique_ptr<server_config_web::MetricsListener> metrics_listener;
    if (tunnel_client::settings().METRICS_LISTEN_PORT != 0) {
        metrics_listener = std::make_unique<server_config_web::MetricsListener>(
            *agent, server_config_web::metrics_listener_settings(tunnel_client::settings()));
    }
    agent->start();
    if (metrics_listener) {
        metrics_listener->start();
        tunnel_client::append_log("Métriques pour Prometheus servies sur " +
                                      metrics_listener->address() + " (jeton requis).",
                                  "INFO", "SYSTEM");
    }
    std::cout << "quarvix-server " << tunnel_client::settings().SOFTWARE_VERSION
              << " demarre (stockage: "
              << support::as_text(tunnel_client::load_node_config()["storage_directory"]) << ")."
              << std::endl;
    int status = EXIT_SUCCESS;
    try {
        server_config_web::run_server(*agent, tunnel_client::settings().DASHBOARD_PORT, [&service] {
            service.ready();
            support::service_control::report_running();
        });
        std::cout << "quarvix-server: arret demande." << std::endl;
    } catch (const server_config_web::DashboardListenError& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        status = kExitCannotListen;
    } catch (const std::exception& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        status = EXIT_FAILURE;
    }
    metrics_listener.reset();
    end_process(std::move(agent), status);
}

int run_node(int argc, char** argv) {
    try {
        // Before anything reads a setting: the file beside the executables fills in what the
        // environment lacks (a Windows service gets no environment of the owner's).
        tunnel_client::apply_settings_file(runtime_paths::BASE_DIR() /
                                           tunnel_client::SETTINGS_FILE_NAME);
        launch_server(settle_unfinished_update(argc, argv));
    } catch (const tunnel_client::SettingsError& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        return kExitMalformedSetting;
    } catch (const server_config_web::MetricsListenError& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        return kExitCannotListen;
    } catch (const std::exception& error) {
        std::cerr << "quarvix-server: " << error.what() << std::endl;
        return EXIT_FAILURE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << build_version::VERSION_LINE << std::endl;
        return EXIT_SUCCESS;
    }
    // The process is about to hold the server token and the vault key: no core dump of it.
    support::process_hardening::disable_crash_dumps();
    support::raise_descriptor_limit();
    support::console::use_utf8_output();
    int status = EXIT_SUCCESS;
    const bool as_service = support::service_control::run_as_service(
        [&] {
            status = run_node(argc, argv);
            support::service_control::report_stopped(status);
        },
        [] { server_config_web::request_stop(); });
    return as_service ? status : run_node(argc, argv);
}

#include "agent/agent.hpp"
#include "agent/vault_audit.hpp"

#include <algorithm>
#include <cmath>

#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/legacy_config.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "notifications/node_notifications.hpp"
#include "owner_insight/history_sampler.hpp"
#include "owner_insight/history_store.hpp"
#include "owner_insight/owner_alerts.hpp"
#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/http_client.hpp"
#include "support/resident_code.hpp"
#include "support/text.hpp"
#include "updater/update_paths.hpp"
#include "updater/update_state.hpp"

namespace tunnel_client {

namespace {

// Lifecycle statuses during which the platform needs frequent news of the node.
bool is_withdrawal_status(const std::string& status) {
    return status == "relocalisation" || status == "retrait_demande" ||
           status == "pret_desinstallation";
}

constexpr double kProfileRefreshSeconds = 300.0;

// One step of the pass: when a history sample is due, reads the vault's totals, takes the
// sample and records it in node_history() with the agent's vault key. Never throws.
void record_history_if_due(HistorySampler& sampler, TunnelClient& agent,
                           const support::Json& config, const support::Json& snapshot) {
    const double now = agent.now();
    if (!sampler.due(now)) {
        return;
    }
    try {
        std::optional<vault::BlobTotals> totals;
        std::string key = agent.vault_key_b64.get();
        struct Wipe {
            std::string& key;
            ~Wipe() { support::crypto::wipe(key); }
        } wipe{key};
        if (!key.empty()) {
            try {
                if (storage_root_in_use(config).holds_vault) {
                    totals = agent._vault(config).totals();
                } else {
                    totals = vault::BlobTotals{};
                }
            } catch (const std::exception&) {
                // An unusable root or an unreadable index: the sample says it does not know.
            }
        }
        node_history().record(sampler.take(now, snapshot, load_runtime_state(), totals), key);
    } catch (const std::exception&) {
        // The history never stops the agent; the store journals its own failures.
    }
}

// The vault's figures for the tally: the index's running totals, one row whatever the number
// of blobs (no walk of the disk). Zero for a root without a vault yet; nullopt without a vault
// key or a readable index.
std::optional<VaultFigures> read_vault_figures(TunnelClient& agent, const support::Json& config) {
    try {
        if (!agent.holds_vault_key()) {
            return std::nullopt;
        }
        if (!storage_root_in_use(config).holds_vault) {
            return VaultFigures{};
        }
        vault::LocalVault vault = agent._vault(config);
        return VaultFigures{vault.totals(), vault.named_objects()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a kill or a stop left in the vault's intent log, finished once per run as soon as the
// vault key is held (until then the first store or delete would do it). Never throws; an
// unusable root or an unreadable index is tried again at the next pass.
void finish_vault_log_at_start(TunnelClient& agent, const support::Json& config, bool& finished) {
    if (finished) {
        return;
    }
    if (!agent.holds_vault_key()) {
        return;
    }
    try {
        if (storage_root_in_use(config).holds_vault) {
            agent._vault(config).finish_object_log();
        }
        finished = true;
    } catch (const std::exception&) {
    }
}

}  // namespace

TunnelClient::TunnelClient(Options options)
    : now_(options.now ? std::move(options.now) : std::function<double()>(support::unix_now)),
      service_(std::move(options.service)),
      platform_(options.request_timeout),
      jitter_random_(options.jitter_seed ? *options.jitter_seed : std::random_device{}()) {
    purge_legacy_local_config_dir();
    {
        std::lock_guard<std::recursive_mutex> guard(STATE_LOCK);
        Json state = load_runtime_state();
        started_at_ = now_();
        state["last_boot_at"] = started_at_;
        save_runtime_state(state);
    }
    // The owner reads in the journal when the updates had to leave the shared temporary folder
    // for the node's private one (even when that happened before this point, at start-up).
    updater::on_update_folder_fallback(
        [](const std::string& message) { append_log(message, "WARNING", "UPDATE"); });
    updater::mark_boot_version_state(settings().SOFTWARE_VERSION);
}

TunnelClient::~TunnelClient() {
    stop();
    std::lock_guard<std::mutex> guard(thread_lock_);
    if (thread_.joinable()) {
        thread_.join();
    }
    // Before the fields it reads go.
    audit_.reset();
}

void TunnelClient::start() {
    std::lock_guard<std::mutex> guard(thread_lock_);
    if (thread_.joinable() && running.load()) {
        return;
    }
    if (thread_.joinable()) {
        // A loop that was stopped finishes its pass before a new one begins.
        thread_.join();
    }
    running = true;
    // The background audit of the vault, on a thread of its own, once per run of the loop.
    if (!audit_) {
        audit_ = std::make_unique<VaultAudit>(*this, settings().AUDIT_PERIOD_DAYS,
                                              settings().AUDIT_MAX_MBPS);
    }
    audit_->start();
    thread_ = std::thread([this] {
        // Polls, heartbeats and completions follow each other all day on this thread: one
        // kept-alive connection to the platform saves a connection and a TLS handshake each
        // time. The dashboard's own requests, on its threads, open connections of their own.
        support::http::KeptConnection platform_connection;
        // A long transfer of a pass (a large blob, a package) is a sign of life while it moves.
        support::http::TransferProgressListener progress(service_.alive);
        connect();
    });
}

void TunnelClient::stop() {
    {
        std::lock_guard<std::mutex> guard(sleep_lock_);
        running = false;
    }
    sleep_wakeup_.notify_all();
    // The audit ends with the loop; its waits wake at once.
    if (audit_) {
        audit_->request_stop();
    }
}

support::http::Response TunnelClient::_request(const Json& config, std::string_view method,
                                               std::string_view path,
                                               const RequestOptions& options) const {
    return platform_._request(config, method, path, options);
}

long long TunnelClient::_effective_heartbeat_interval(const Json& config,
                                                      const Json& snapshot) const {
    const Json* configured_value = support::member(config, "heartbeat_interval");
    long long configured = support::is_empty(configured_value)
                               ? settings().DEFAULT_HEARTBEAT_INTERVAL
                               : support::integer_of(*configured_value);
    configured = std::max<long long>(30, configured);
    const long long bootstrap = std::min(
        configured, std::max<long long>(15, settings().DEFAULT_BOOTSTRAP_HEARTBEAT_INTERVAL));

    const Json* account = support::member(snapshot, "compte");
    const Json* lifecycle = support::member(snapshot, "cycle_vie");
    const bool linked = account && support::truth_of(support::member(*account, "est_associe"));
    const std::string status =
        lifecycle ? support::as_text(support::member(*lifecycle, "statut")) : std::string();
    const bool has_token =
        !support::trim(support::as_text(support::member(load_server_credentials(), "server_token")))
             .empty();
    const Json state = load_runtime_state();
    const Json* failures = support::member(state, "consecutive_heartbeat_failures");
    const bool failing = !support::is_empty(failures) && support::integer_of(*failures) > 0;

    if (!api_connected.load() || !linked || !has_token || is_withdrawal_status(status) || failing) {
        return bootstrap;
    }
    return configured;
}

void TunnelClient::_schedule_next_heartbeat(long long interval_seconds) {
    const double base = static_cast<double>(std::max<long long>(10, interval_seconds));
    const double ratio = settings().HEARTBEAT_JITTER_RATIO;
    const double lower = std::max(10.0, base * (1.0 - ratio));
    const double upper = std::max(lower, base * (1.0 + ratio));
    double delay = lower;
    if (upper > lower) {
        delay = std::uniform_real_distribution<double>(lower, upper)(jitter_random_);
    }
    next_heartbeat_due_at = now_() + delay;
}

void TunnelClient::connect() {
    try {
        sync_remote_profile(true);
    } catch (const std::exception& error) {
        append_log(std::string("Profil distant indisponible au démarrage: ") + error.what(),
                   "WARNING", "CONFIG");
    }
    Json config = load_node_config();
    append_log("Agent serveur de stockage démarré. Version " + settings().SOFTWARE_VERSION +
                   ", répertoire " +
                   support::as_text(support::member(config, "storage_directory")) + ".",
               "INFO", "SYSTEM");

    // The history's 5-minute samples ride on the passes (history_sampler.hpp).
    HistorySampler history_sampler;
    bool start_up_pages_released = false;
    bool vault_log_finished = false;
    while (running.load()) {
        bool performed_task = false;
        try {
            performed_task = false;
            Json pass_config = load_node_config();
            if (now_() - last_remote_profile_sync_at.load() >= kProfileRefreshSeconds) {
                try {
                    sync_remote_profile(true);
                    pass_config = load_node_config();
                } catch (const std::exception&) {
                    // Retried at the next pass; the start-up warning is the only line.
                }
            }
            Json snapshot = get_server_snapshot(pass_config);
            const double now = now_();
            const auto read_figures = [this, &pass_config] {
                return read_vault_figures(*this, pass_config);
            };
            if (auto alerts = observe_node_pass(snapshot, now, read_figures)) {
                // Handed over without waiting: the dispatcher's worker sends.
                if (const auto notifications = node_notifications()) {
                    notifications->observe(std::move(*alerts));
                }
            }
            const long long interval = _effective_heartbeat_interval(pass_config, snapshot);
            const double due_at = next_heartbeat_due_at.load();
            if (!last_heartbeat_at.get().has_value() || due_at <= 0.0 || now >= due_at) {
                _push_api_heartbeat(pass_config, snapshot);
                _schedule_next_heartbeat(interval);
            }
            finish_vault_log_at_start(*this, pass_config, vault_log_finished);
            record_history_if_due(history_sampler, *this, pass_config, snapshot);
            {
                // The background audit reads nothing while a task transfers.
                const VaultAudit::Pause audit_pause(audit_.get());
                performed_task = _process_one_task(pass_config, snapshot);
            }
            if (!performed_task && api_connected.load()) {
                _maybe_apply_automatic_update(pass_config, snapshot);
            }
            last_escaped_error_.clear();
        } catch (const std::exception& error) {
            journal_escaped_error(error.what());
        }
        // The pass has ended, well or not: the loop is alive. Only a pass that never ends (a
        // disk or a peer that stops answering) leaves the service manager's watchdog unfed.
        if (service_.alive) {
            service_.alive();
        }
        // Start-up is over once the first pass has run: the code only it used need not stay
        // resident for the node's months of passes.
        if (!start_up_pages_released) {
            start_up_pages_released = true;
            support::resident_code::release_start_up_pages();
        }
        sleep_between_passes(performed_task ? settings().TASK_POLL_BUSY_SECONDS
                                            : settings().TASK_POLL_IDLE_SECONDS);
    }
    if (service_.stopped) {
        service_.stopped();
    }
}

void TunnelClient::journal_escaped_error(const std::string& text) {
    // The same failure at every pass (a storage directory that cannot be created, say) is
    // journalled once, until another error or a clean pass comes between.
    if (text == last_escaped_error_) {
        return;
    }
    last_escaped_error_ = text;
    append_log("Erreur de l'agent: " + text, "ERROR", "SYSTEM");
}

void TunnelClient::sleep_between_passes(double seconds) {
    std::unique_lock<std::mutex> lock(sleep_lock_);
    sleep_wakeup_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return !running.load(); });
}

}  // namespace tunnel_client

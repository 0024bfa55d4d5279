// The background audit of the vault. See vault_audit.hpp.
#include "agent/vault_audit.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include "agent/agent.hpp"
#include "machine/snapshot.hpp"
#include "node_state/journal.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/alert_causes.hpp"
#include "storage/vault_tally.hpp"
#include "support/background_priority.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "support/text.hpp"
#include "vault/vault_audit.hpp"

namespace tunnel_client {

// The vault as the agent opens it, with the configuration it was opened under.
struct VaultAudit::VaultAccess {
    Json config;
    vault::LocalVault vault;
};

namespace {

using VaultAccess = VaultAudit::VaultAccess;

struct SharedFigures {
    std::mutex lock;
    VaultAuditFigures figures;
};

SharedFigures& shared_figures() {
    static SharedFigures instance;
    return instance;
}

template <typename Change>
void change_figures(Change change) {
    SharedFigures& shared = shared_figures();
    std::lock_guard<std::mutex> guard(shared.lock);
    change(shared.figures);
}

std::optional<VaultAccess> open_vault(TunnelClient& agent) {
    try {
        if (!agent.holds_vault_key()) {
            return std::nullopt;
        }
        Json config = load_node_config();
        if (!storage_root_in_use(config).holds_vault) {
            return std::nullopt;
        }
        vault::LocalVault opened = agent._vault(config);
        return VaultAccess{std::move(config), std::move(opened)};
    } catch (const std::exception&) {
        // A missing disk, an unusable root: looked at again later.
        return std::nullopt;
    }
}

// The vault's index and objects folder are still where they were opened.
bool vault_still_there(const vault::LocalVault& vault) {
    std::error_code error;
    return std::filesystem::is_directory(vault.objects_dir(), error) &&
           std::filesystem::exists(vault.index_path(), error);
}

std::filesystem::path root_of(const Json& snapshot) {
    const std::string text = support::as_text(support::member(snapshot, "repertoire_stockage"));
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

VaultAuditFigures vault_audit_figures() {
    SharedFigures& shared = shared_figures();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.figures;
}

void forget_vault_audit_figures() {
    change_figures([](VaultAuditFigures& figures) { figures = VaultAuditFigures{}; });
}

VaultAudit::VaultAudit(TunnelClient& agent, double period_days, double max_megabytes_per_second)
    : agent_(agent), pace_(period_days, max_megabytes_per_second) {}

VaultAudit::~VaultAudit() {
    stop();
    access_.reset();
}

void VaultAudit::start() {
    if (pace_.off()) {
        return;
    }
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!stop_requested_) {
                return;  // running
            }
        }
        thread_.join();  // a stopped run ends before a new one begins
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_requested_ = false;
    }
    change_figures([](VaultAuditFigures& figures) { figures.enabled = true; });
    thread_ = std::thread([this] { run(); });
}

void VaultAudit::request_stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_requested_ = true;
    }
    wakeup_.notify_all();
}

void VaultAudit::stop() {
    request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

VaultAudit::Pause::Pause(VaultAudit* audit) : audit_(audit) {
    if (audit_ != nullptr) {
        std::lock_guard<std::mutex> guard(audit_->lock_);
        ++audit_->pauses_;
    }
}

VaultAudit::Pause::~Pause() {
    if (audit_ != nullptr) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(audit_->lock_);
            // Only an audit that waits for the task is woken: one waiting for its pace is not
            // disturbed by every pass of the agent.
            wake = --audit_->pauses_ == 0 && audit_->state_ == State::paused;
        }
        if (wake) {
            audit_->wakeup_.notify_all();
        }
    }
}

VaultAudit::Pause::Pause(Pause&& other) noexcept : audit_(std::exchange(other.audit_, nullptr)) {}

VaultAudit::Pause VaultAudit::pause() {
    return Pause(this);
}

VaultAudit::State VaultAudit::state() {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

void VaultAudit::set_state(State state) {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = state;
}

bool VaultAudit::stopping() {
    std::lock_guard<std::mutex> guard(lock_);
    return stop_requested_;
}

bool VaultAudit::wait_for(double seconds) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto wait = std::chrono::duration<double>(std::max(0.0, seconds));
    if (wait.count() > 0.0 &&
        wakeup_.wait_for(lock, wait, [this] { return stop_requested_; })) {
        return false;
    }
    if (pauses_ > 0 && !stop_requested_) {
        // A task runs: nothing is read until it ends.
        const State before = std::exchange(state_, State::paused);
        wakeup_.wait(lock, [this] { return stop_requested_ || pauses_ == 0; });
        state_ = before;
    }
    return !stop_requested_;
}

void VaultAudit::run() {
    // The audit gives way to every other reader of the disk and every other program.
    support::background_priority::lower_current_thread();
    while (!stopping()) {
        bool worked = false;
        try {
            set_state(State::reading);
            worked = step();
        } catch (const std::exception&) {
            // An index that cannot be read or written just now: looked at again later.
        }
        // Nothing to audit yet: looked at again within a minute, sooner for a short period.
        if (!worked) {
            set_state(State::no_vault);
            if (!wait_for(std::min(RETRY_SECONDS, pace_.period_seconds()))) {
                break;
            }
        }
    }
    set_state(State::idle);
}

namespace {

// A blob found modified or missing: marked, journalled, counted and reported.
void report_finding(TunnelClient& agent, const VaultAccess& access, vault::SealedIndex& index,
                    const vault::AuditRecord& record, const std::string& message) {
    try {
        index.record_audit_finding(record, message);
    } catch (const std::exception&) {
        // The blob's next read finds it all the same, at its object.
    }
    const bool known_blob = !record.blob_id.empty();
    append_log("Audit du coffre: blob " +
                   (known_blob ? record.blob_id : std::string("illisible dans l'index")) +
                   " en échec: " + message,
               "ERROR", "SECURITY");
    change_figures([](VaultAuditFigures& figures) { ++figures.incidents; });
    if (!agent._is_security_incident(message)) {
        return;
    }
    note_integrity_incident(message, agent.now());
    Json task = Json::object();
    task["id"] = nullptr;
    task["type_operation"] = "audit";
    task["identifiant_blob"] = known_blob ? Json(record.blob_id) : Json(nullptr);
    Json payload = Json::object();
    payload["chemin_relatif"] = known_blob ? Json("vault://" + record.blob_id) : Json(nullptr);
    task["payload"] = std::move(payload);
    try {
        const Json snapshot = get_server_snapshot(access.config);
        agent._report_security_incident(access.config, snapshot, task, message);
        append_log("Incident de sécurité signalé à l'API.", "WARNING", "SECURITY");
    } catch (const std::exception& failure) {
        append_log(std::string("Incident local détecté mais signalement API impossible: ") +
                       failure.what(),
                   "ERROR", "SECURITY");
    }
}

}  // namespace

void VaultAudit::census(const VaultAccess& access, vault::SealedIndex& index,
                        const vault::AuditPacer& pace) {
    // A census that was stopped or kept being disturbed is left out: the last complete one
    // stays shown meanwhile.
    const std::optional<vault::OrphanObjects> orphans =
        vault::take_census(access.vault, index, pace, CENSUS_ATTEMPTS);
    if (!orphans)
        return;
    const Json snapshot = get_server_snapshot(access.config);
    record_orphan_census(root_of(snapshot), *orphans, agent_.now());
}

bool VaultAudit::step() {
    // The vault stays open for a while: opening it (the root's checks, the index's key check)
    // costs more than a batch of small blobs.
    const auto now_steady = std::chrono::steady_clock::now();
    if (!access_ || now_steady - opened_at_ > std::chrono::duration<double>(REOPEN_SECONDS)) {
        access_.reset();
        std::optional<VaultAccess> opened = open_vault(agent_);
        if (!opened) {
            return false;
        }
        access_ = std::make_unique<VaultAccess>(std::move(*opened));
        opened_at_ = now_steady;
    }
    VaultAccess* access = access_.get();
    vault::SealedIndex* index = access->vault.index_for_audit();
    if (index == nullptr) {
        access_.reset();
        return false;
    }
    vault::AuditProgress progress = vault::load_audit_progress(*index);
    const double now = agent_.now();
    if (progress.pass_started_at > now) {
        // The last pass ended before its period was over: the next one waits for its time.
        set_state(State::pacing);
        wait_for(progress.pass_started_at - now);
        return true;
    }
    if (progress.pass_started_at <= 0.0) {
        progress.pass_started_at = now;  // kept with the first blob audited
    }
    const vault::BlobTotals totals = index->totals();
    const std::uint64_t named_objects = index->named_objects();
    pass_bytes_ = vault::AuditPace::pass_bytes(totals.bytes, named_objects);
    change_figures([&](VaultAuditFigures& figures) {
        figures.last_pass_ended_at = progress.last_pass_ended_at;
        figures.pass_started_at = progress.pass_started_at;
        figures.pass_progress =
            totals.blobs == 0 ? 0.0
                              : std::min(1.0, static_cast<double>(progress.blobs_done) /
                                                  static_cast<double>(totals.blobs));
    });
    const vault::AuditPacer pacer = [this](std::uint64_t bytes) {
        const double seconds = bucket_.wait_before(bytes, pace_.bytes_per_second(pass_bytes_),
                                                   pace_.burst_bytes(pass_bytes_));
        if (seconds <= 0.0) {
            return wait_for(0.0);  // a stop or a task's pause, all the same
        }
        set_state(State::pacing);
        const bool go_on = wait_for(seconds);
        set_state(State::reading);
        return go_on;
    };

    const std::vector<vault::AuditRecord> batch =
        index->records_after(progress.last_row, BATCH);
    if (!batch.empty() && !pacer(vault::index_bytes_of(batch)))
        return true;  // asked to stop
    if (batch.empty()) {
        // The pass is over: the census, then the next pass once this one's period is done.
        census(*access, *index, pacer);
        if (stopping()) {
            return true;  // the pass ends with a census of the next run
        }
        const double ended_at = agent_.now();
        const double next_start =
            std::max(ended_at, progress.pass_started_at + pace_.period_seconds());
        progress = vault::AuditProgress{std::string(), next_start, 0, ended_at};
        vault::save_audit_progress(*index, progress);
        change_figures([&](VaultAuditFigures& figures) {
            figures.last_pass_ended_at = ended_at;
            figures.pass_progress = 1.0;
        });
        return true;
    }

    for (const vault::AuditRecord& record : batch) {
        const vault::BlobAudit audited = vault::audit_record(access->vault, record, pacer);
        change_figures([&](VaultAuditFigures& figures) {
            figures.bytes_read += audited.bytes_read;
            if (!audited.stopped && !audited.finding) {
                ++figures.blobs_verified;
            }
        });
        if (audited.stopped) {
            break;  // this blob is read again from its start by the next run
        }
        if (audited.finding && !vault_still_there(access->vault)) {
            // A vanished disk, not a blob gone: nothing is reported, and the vault is opened
            // again (through the root's own checks) before anything more is read.
            access_.reset();
            return false;
        }
        if (audited.finding) {
            report_finding(agent_, *access, *index, record, *audited.finding);
        }
        progress.last_row = record.row;
        ++progress.blobs_done;
        change_figures([&](VaultAuditFigures& figures) {
            figures.pass_progress =
                totals.blobs == 0 ? 1.0
                                  : std::min(1.0, static_cast<double>(progress.blobs_done) /
                                                      static_cast<double>(totals.blobs));
        });
    }
    // Kept once per batch: a restart reads at most one batch again, and the index is not
    // written for every blob.
    vault::save_audit_progress(*index, progress);
    return true;
}

}  // namespace tunnel_client

/*
 * Gathers host measurements, the configuration and the runtime state into the one JSON record that
 * describes this server. get_server_snapshot does the input and output: it loads the state, opens
 * the storage root, reads the host, and falls back to readings without a disk when the root is
 * unavailable. build_server_snapshot then works from those values, plus the software version from
 * the settings, and hands each section to a helper. The helpers read stored values leniently, with
 * defaults for empty ones. The state shared between threads here is the root journal, which logs
 * changes in the root's availability rather than every attempt to open it.
 */
#include "machine/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "machine/health.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/clock.hpp"
#include "support/decimal_text.hpp"
#include "support/host.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;

namespace {

constexpr double BYTES_PER_GIB = 1073741824.0;
constexpr const char* NO_MAC_ADDRESS = "Non detectee";

// Paths travel as UTF-8 text in the records; the conversion keeps that true on Windows too.
std::string text_of_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The nearest hundredth, from the exact binary value of `value` (an exact half goes to the
// even neighbour), read back as the double closest to that decimal.
double round_to_hundredths(double value) {
    // The largest double has 309 digits before the point; with a sign, the point and two decimals
    // that makes 313 characters, so 400 is enough for any finite value.
    char buffer[400];
    // Formatting rounds the exact binary value, where multiplying by 100 first would add an error
    // of its own. 1.005 is stored slightly below that decimal and gives 1.00; 0.125 is an exact
    // half and gives 0.12.
    auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (written.ec != std::errc()) {
        return value;
    }
    return support::decimal_of(std::string_view(buffer, written.ptr - buffer)).value_or(value);
}

// Example: 500000000000 bytes / 1073741824 = 465.6613, returned as 465.66.
double gibibytes(std::uint64_t bytes) {
    return round_to_hundredths(static_cast<double>(bytes) / BYTES_PER_GIB);
}

// "X, else D": the stored value, or `fallback` when it is empty.
Json value_or(const Json& record, std::string_view key, const Json& fallback) {
    return support::or_else(support::member(record, key), fallback);
}

// "X, else D" as trimmed text.
std::string trimmed_text_or(const Json& record, std::string_view key, const Json& fallback) {
    return support::trim(support::as_text(value_or(record, key, fallback)));
}

// "As stored": the value unchanged, null when absent.
Json as_stored(const Json& record, std::string_view key) {
    // Unlike value_or, this keeps an empty text or a zero as it is. It serves fields such as
    // dates, where null tells the reader that nothing was recorded.
    const Json* value = support::member(record, key);
    return value == nullptr ? Json(nullptr) : *value;
}

bool truth(const Json& record, std::string_view key) {
    return support::truth_of(support::member(record, key));
}

// An integer count of the runtime state; empty, or a value that is no number, counts as 0.
long long integer_or_zero(const Json& record, std::string_view key) {
    const Json* value = support::member(record, key);
    // Also covers an absent key, for which member gives a null pointer; the value is dereferenced
    // only past this test.
    if (support::is_empty(value)) {
        return 0;
    }
    try {
        return support::integer_of(*value);
    } catch (const std::invalid_argument&) {
        return 0;
    }
}

// A stored amount as a number: kept as it is (integer or decimal), a numeric text read as a
// decimal, and 0 when empty or unreadable.
Json number_or_zero(const Json& record, std::string_view key) {
    // Returns Json rather than double so that an integer stays an integer: `difference` can then
    // subtract exactly, and the record shows 1200 and not 1200.0.
    const Json* value = support::member(record, key);
    if (support::is_empty(value)) {
        return 0;
    }
    if (value->is_number()) {
        return *value;
    }
    try {
        return support::number_of(*value);
    } catch (const std::invalid_argument&) {
        return 0;
    }
}

// `minuend` − `subtrahend`: an integer when both are integers and the result fits, else a
// decimal.
Json difference(const Json& minuend, const Json& subtrahend) {
    // Both arguments must already be numbers, as number_or_zero ensures, since get<double>()
    // throws on any other type.
    if (minuend.is_number_integer() && subtrahend.is_number_integer()) {
        try {
            const long long a = support::integer_of(minuend);
            const long long b = support::integer_of(subtrahend);
            constexpr long long lowest = std::numeric_limits<long long>::min();
            constexpr long long highest = std::numeric_limits<long long>::max();
            // Tests the bounds without computing a - b, whose overflow would be undefined. Adding
            // b to the lowest value when b >= 0, or to the highest when b < 0, cannot overflow.
            // With a = lowest and b = 1, a is below lowest + 1, so the decimal path is taken.
            if ((b >= 0 && a >= lowest + b) || (b < 0 && a <= highest + b)) {
                return a - b;
            }
        } catch (const std::invalid_argument&) {
            // Beyond 64 bits: the decimal difference below.
        }
    }
    return minuend.get<double>() - subtrahend.get<double>();
}

Json software_update_record(const Json& state, const std::string& version) {
    Json record = Json::object();
    // With no version stored, the running one stands in for both the latest and the minimum, so
    // the record never shows an empty version there.
    record["derniere_version"] = value_or(state, "latest_version", version);
    record["version_minimale"] = value_or(state, "minimum_version", version);
    record["url_mise_a_jour"] = value_or(state, "update_url", "");
    record["notes_version"] = value_or(state, "release_notes", "");
    record["disponible"] = truth(state, "update_available");
    record["requise"] = truth(state, "update_required");
    record["dernier_controle"] = as_stored(state, "last_update_check_at");
    record["etat_auto"] = value_or(state, "auto_update_stage", "idle");
    record["message_auto"] = value_or(state, "auto_update_message", "");
    record["erreur_auto"] = value_or(state, "last_update_error", "");
    record["version_en_attente"] = value_or(state, "pending_update_version", "");
    record["derniere_version_telechargee"] = value_or(state, "last_downloaded_version", "");
    record["derniere_version_appliquee"] = value_or(state, "last_applied_version", "");
    record["version_bloquee"] = value_or(state, "blocked_update_version", "");
    record["raison_blocage"] = value_or(state, "blocked_update_reason", "");
    record["fin_blocage"] = as_stored(state, "blocked_update_until");
    return record;
}

Json lifecycle_record(const Json& state) {
    Json record = Json::object();
    // A state without any lifecycle entry describes an ordinary node in service, hence "actif".
    record["statut"] = value_or(state, "lifecycle_status", "actif");
    record["message"] = value_or(state, "lifecycle_message", "");
    record["date_demande"] = as_stored(state, "lifecycle_requested_at");
    record["date_relocalisation_terminee"] = as_stored(state, "lifecycle_relocation_completed_at");
    record["date_desinstallation"] = as_stored(state, "lifecycle_uninstalled_at");
    record["source_demande"] = value_or(state, "lifecycle_request_source", "");
    record["repliques_actives"] = integer_or_zero(state, "lifecycle_active_replica_count");
    record["taches_ouvertes"] = integer_or_zero(state, "lifecycle_open_task_count");
    record["peut_finaliser"] = truth(state, "lifecycle_can_finalize");
    return record;
}

Json account_record(const Json& state) {
    Json record = Json::object();
    // Derived from the presence of the user's id, not from pairing_status, so it agrees with the
    // utilisateur_id field below. The pairing status is reported separately, as stored.
    record["est_associe"] = truth(state, "linked_user_id");
    record["utilisateur_id"] = as_stored(state, "linked_user_id");
    record["pseudo"] = value_or(state, "linked_user_pseudo", "");
    record["courriel"] = value_or(state, "linked_user_courriel", "");
    record["statut_association"] = value_or(state, "pairing_status", "unlinked");
    record["message_association"] = value_or(state, "pairing_message", "");
    return record;
}

Json earnings_record(const Json& state, double hourly_estimate) {
    // Kept in its stored type for the subtraction, while total_centimes below is read through
    // integer_or_zero. With 1200 credited and 1250.5 estimated, the accumulation is 50.5.
    const Json credited = number_or_zero(state, "gains_total_centimes");
    const Json estimated = number_or_zero(state, "gains_estimated_total_centimes");
    // Not clamped: an estimate below the credited total shows as a negative accumulation.
    const Json accumulating = difference(estimated, credited);
    const double daily = hourly_estimate * 24.0;

    Json record = Json::object();
    record["total_centimes"] = integer_or_zero(state, "gains_total_centimes");
    record["aujourdhui_centimes"] = integer_or_zero(state, "gains_today_centimes");
    record["estimes_total_centimes"] = estimated;
    // The same figure under a second key, as is en_cours_centimes for the accumulation: a change
    // to one has to be made to the other.
    record["global_actif_centimes"] = estimated;
    record["accumulation_centimes"] = accumulating;
    record["en_cours_centimes"] = accumulating;
    record["dernier_credit_centimes"] = integer_or_zero(state, "last_credit_centimes");
    record["date_dernier_gain"] = as_stored(state, "last_gain_at");
    record["projection_heure_centimes"] = hourly_estimate;
    record["projection_jour_centimes"] = daily;
    // A month counts as 30 days: 2.5 centimes an hour gives 60 a day and 1800 a month.
    record["projection_mois_centimes"] = daily * 30.0;
    return record;
}

// The dashboard's storage alerts: a storage directory the platform proposed and the node
// refused, then why the root in force cannot be used now.
Json storage_alerts(const Json& runtime_state, const HostReadings& host) {
    // An array even when there is nothing to report, so a reader can loop over it without testing
    // for null.
    Json alerts = Json::array();
    const std::string refusal =
        support::as_text(value_or(runtime_state, "storage_directory_refusal", ""));
    if (!refusal.empty()) {
        alerts.push_back(refusal);
    }
    if (!host.storage_unavailable.empty()) {
        alerts.push_back(host.storage_unavailable);
    }
    return alerts;
}

// Journals a root that becomes unusable, once per distinct reason, and the moment it is usable
// again. Shared by every thread that uses the root.
class RootJournal {
  public:
    // Compares and records the reason under one lock, so two threads that meet the same failure
    // together write one line. The lock is released before append_log, so that no thread waits on
    // another's journal write.
    void unusable(const storage_roots::StorageRootUnavailable& unavailable) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Only the latest reason is remembered: failures A, A, B, A give three lines, for A, B
            // and A again.
            if (last_reason_ == unavailable.what()) {
                return;
            }
            last_reason_ = unavailable.what();
        }
        // A root that was refused is journaled as a security warning; one that cannot be used for
        // another reason is a system error.
        if (unavailable.refused()) {
            append_log(unavailable.what(), "WARNING", "SECURITY");
        } else {
            append_log(unavailable.what(), "ERROR", "SYSTEM");
        }
    }

    // Called after each successful opening, and silent unless a failure was journaled before it.
    // Clearing the reason also means that the same failure, if it comes back, is journaled again.
    void usable(const fs::path& root) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (last_reason_.empty()) {
                return;
            }
            last_reason_.clear();
        }
        append_log("Répertoire de stockage de nouveau utilisable : " + text_of_path(root) + ".",
                   "INFO", "SYSTEM");
    }

  private:
    std::mutex lock_;
    // Empty while the root is usable; otherwise the text last journaled. Read and written under
    // lock_.
    std::string last_reason_;
};

RootJournal& root_journal() {
    // One journal for the whole process, built at the first call; the language makes that first
    // construction happen once even when several threads arrive together.
    static RootJournal journal;
    return journal;
}

}  // namespace

fs::path configured_storage_root(const Json& config) {
    // Taken as configured, untrimmed: the relative default lands in the current directory.
    return storage_roots::configured_root(
        support::as_text(value_or(config, "storage_directory", "./stockage")),
        support::host::home_directory());
}

// Goes through the journal on both outcomes, so code that opens the root by another way would
// leave the remembered reason out of date.
storage_roots::RootInUse storage_root_in_use(const Json& config) {
    const fs::path configured = configured_storage_root(config);
    try {
        storage_roots::RootInUse in_use =
            storage_roots::open_root_for_use(configured, storage_roots::current_context());
        root_journal().usable(in_use.path);
        return in_use;
    } catch (const storage_roots::StorageRootUnavailable& unavailable) {
        root_journal().unusable(unavailable);
        // Journaling does not settle the failure: the caller still has to decide what to do
        // without a root, as get_server_snapshot does.
        throw;
    }
}

// For callers that need just the path: the rest of the RootInUse is discarded when this returns.
fs::path _storage_root(const Json& config) {
    return storage_root_in_use(config).path;
}

std::string choose_mac_address(const std::vector<std::string>& addresses) {
    // Catches all-zero addresses in any spelling, such as "00-00-00-00-00-00", which the "00:00"
    // prefix test below does not recognise. An empty text would pass as all zero too.
    const auto all_zero = [](const std::string& address) {
        return address.find_first_not_of("0:-") == std::string::npos;
    };
    // The first acceptable address wins, so the result depends on the order given. An address like
    // "00:00:5e:00:01:01" is skipped for its prefix although it is not all zero.
    for (const std::string& address : addresses) {
        if (!address.empty() && address.rfind("00:00", 0) != 0 && !all_zero(address)) {
            return address;
        }
    }
    return NO_MAC_ADDRESS;
}

std::string get_mac_address() {
    return choose_mac_address(support::host::link_layer_addresses());
}

HostReadings read_host(const fs::path& storage_root) {
    const support::host::DiskSpace disk = support::host::disk_space(storage_root);
    HostReadings readings = read_host_without_disk();
    readings.disk_total_bytes = disk.total_bytes;
    // The field named free takes the available bytes, the figure that goes into the storage offer.
    readings.disk_free_bytes = disk.available_bytes;
    return readings;
}

// Also serves as the common part of read_host. The disk fields and storage_unavailable are left as
// HostReadings initialises them, for the caller to fill in.
HostReadings read_host_without_disk() {
    const support::host::Memory memory = support::host::memory();
    HostReadings readings;
    readings.ram_total_bytes = memory.total_bytes;
    readings.ram_available_bytes = memory.available_bytes;
    readings.cpu_threads = support::host::logical_processors();
    readings.host_name = support::host::host_name();
    readings.mac_address = get_mac_address();
    readings.system = support::host::system_description();
    return readings;
}

// Reads no clock, disk or stored state itself: the time and the measurements come in as arguments,
// so the same inputs under the same settings give the same figures.
Json build_server_snapshot(const Json& config, const Json& runtime_state,
                           const fs::path& storage_root, const HostReadings& host, double now) {
    const std::string& version = settings().SOFTWARE_VERSION;

    // Every later figure uses these 2-decimal values, as the dashboard shows them.
    const double total_disk_go = gibibytes(host.disk_total_bytes);
    const double free_disk_go = gibibytes(host.disk_free_bytes);
    const double total_ram_go = gibibytes(host.ram_total_bytes);
    const double available_ram_go = gibibytes(host.ram_available_bytes);
    // A count of 0 means the number of processors is unknown; at least one must exist, and the
    // gain estimate is given that.
    const long long cpu_threads = host.cpu_threads == 0 ? 1 : host.cpu_threads;

    // The declared envelope; without one, the whole file system. Unreadable text throws.
    const Json* declared_value = support::member(config, "storage_limit_gb");
    const double declared_limit =
        support::is_empty(declared_value) ? 0.0 : support::number_of(*declared_value);
    // Zero and negative limits count as undeclared. With 931.51 on the disk, 200.25 free and 500
    // declared, the limit is 500 and the free space offered 200.25; with 100 declared, both are
    // 100.
    const double effective_limit = declared_limit > 0.0 ? declared_limit : total_disk_go;
    // Rounded again because a declared limit may carry more than two decimals and can be the
    // smaller of the two.
    const double free_allowed = round_to_hundredths(std::min(free_disk_go, effective_limit));

    // Computed before the hourly estimate, which takes the score as an input.
    Json health = _compute_health_metrics(free_allowed, effective_limit, available_ram_go,
                                          total_ram_go, runtime_state, now);
    const long long score = health["score"].get<long long>();
    const double hourly_estimate = _estimate_hourly_gain_centimes(effective_limit, free_allowed,
                                                                  total_ram_go, cpu_threads, score);

    const std::string comment = trimmed_text_or(config, "comment", "");

    Json snapshot = Json::object();
    snapshot["nom"] = trimmed_text_or(config, "server_name", host.host_name);
    snapshot["hote"] = host.host_name;
    snapshot["port"] = nullptr;
    // A comment that is missing or made of spaces alone is reported as null, not as an empty text.
    snapshot["commentaire"] = comment.empty() ? Json(nullptr) : Json(comment);
    snapshot["repertoire_stockage"] = text_of_path(storage_root);
    snapshot["zone_stockage"] = trimmed_text_or(config, "storage_zone", "france");
    // Whole numbers for the general fields, while the *_disk_go and *_ram_go fields further down
    // keep two decimals: a limit of 465.66 appears here as 466. An exact half goes to the even
    // side, so 2.5 gives 2.
    snapshot["limite_stockage_go"] = round_half_even(effective_limit);
    snapshot["ram_go"] = round_half_even(total_ram_go);
    snapshot["cpu_threads"] = cpu_threads;
    snapshot["adresse_mac"] = host.mac_address;
    snapshot["espace_libre_go"] = round_half_even(free_allowed);
    snapshot["score_sante"] = score;
    // Label and details are moved out of `health`, which must not be read for them afterwards; the
    // score was copied earlier.
    snapshot["score_sante_label"] = std::move(health["label"]);
    snapshot["score_sante_details"] = std::move(health["details"]);
    snapshot["version_logiciel"] = version;
    snapshot["mise_a_jour"] = software_update_record(runtime_state, version);
    snapshot["cycle_vie"] = lifecycle_record(runtime_state);
    snapshot["compte"] = account_record(runtime_state);
    snapshot["gains"] = earnings_record(runtime_state, hourly_estimate);
    snapshot["systeme"] = host.system;
    snapshot["total_disk_go"] = total_disk_go;
    snapshot["free_disk_go"] = free_disk_go;
    snapshot["total_ram_go"] = total_ram_go;
    snapshot["available_ram_go"] = available_ram_go;
    snapshot["alertes_stockage"] = storage_alerts(runtime_state, host);
    return snapshot;
}

Json get_server_snapshot(const Json& config) {
    // An empty configuration means "use the saved one"; a caller that already holds one avoids the
    // reload.
    const Json effective_config = support::is_empty(config) ? load_node_config() : config;
    const Json runtime_state = load_runtime_state();
    fs::path root;
    HostReadings readings;
    try {
        root = _storage_root(effective_config);
        // Inside the try as well, so an unavailable root reported at this point takes the same
        // fallback. Any other exception leaves the function and no snapshot is made.
        readings = read_host(root);
    } catch (const storage_roots::StorageRootUnavailable& unavailable) {
        // A missing disk or a refused root: the node still reports and polls, with no room to
        // offer, and the dashboard says why.
        root = unavailable.root();
        readings = read_host_without_disk();
        // Set after the readings are replaced, or it would be overwritten; storage_alerts turns
        // this text into a dashboard alert.
        readings.storage_unavailable = unavailable.what();
    }
    return build_server_snapshot(effective_config, runtime_state, root, readings,
                                 support::unix_now());
}

}  // namespace tunnel_client

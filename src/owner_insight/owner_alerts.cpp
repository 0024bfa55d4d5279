/*
 * Turns the snapshot of a pass, the runtime state and the vault tally into the list of alerts
 * shown to the owner. Each group of checks reads its own members and adds alerts to a shared
 * collector, which sorts them into the order of OWNER_ALERT_IDS. The evaluation keeps nothing
 * between calls; a process-wide record of first sightings is applied afterwards, to date alerts
 * whose cause has no time of its own. observe_node_pass runs the whole chain and refreshes the
 * tally before the alerts are evaluated.
 */
#include "owner_insight/owner_alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "node_state/state_store.hpp"
#include "owner_insight/alert_causes.hpp"
#include "storage/vault_index_alert.hpp"
#include "support/clock.hpp"

namespace tunnel_client {

namespace {

using support::Json;

// 2^30: the tally counts bytes, and the division brings them to the unit in which the declared
// limit is compared.
constexpr double kBytesPerGib = 1073741824.0;

// Callers take an empty result as "nothing to say" and leave out the alert or the part of the
// sentence that depends on it.
std::string text_at(const Json& record, std::string_view key) {
    const Json* value = support::member(record, key);
    return support::is_empty(value) ? std::string() : support::as_text(*value);
}

// Only a JSON number counts: a number written as a string gives nullopt like a missing member.
// Most alerts dated by the state depend on this, since the presence of the number is itself the
// cause.
std::optional<double> number_at(const Json& record, std::string_view key) {
    const Json* value = support::member(record, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

// Returns a reference into `record`, which must outlive it, or to one static empty object when the
// member is missing or is not an object. Callers can then look up members without testing for the
// section first.
const Json& section(const Json& record, std::string_view key) {
    static const Json kEmpty = Json::object();
    const Json* value = support::member(record, key);
    return value != nullptr && value->is_object() ? *value : kEmpty;
}

// "12,5" (one decimal, French decimal comma).
std::string gigabytes(double value) {
    // Without the L option fmt writes a dot whatever the locale, so the replacement below finds
    // the separator: 12.46 becomes "12.5", then "12,5".
    std::string text = fmt::format("{:.1f}", value);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// The ratio is clamped first, so the text stays within 0 to 100: 0.456 gives 46, 1.2 gives 100 and
// a negative ratio gives 0.
long long percent(double ratio) {
    return std::llround(std::clamp(ratio, 0.0, 1.0) * 100.0);
}

// "45 s", "3 min 20 s", "2 h 05 min", "3 j 4 h".
std::string duration(double seconds) {
    // The sign is dropped; the caller says "avance" or "retarde". Rounding comes before the unit
    // is chosen, so 59.6 becomes 60 and reads "1 min 00 s", never "60 s".
    const long long whole = std::llround(std::fabs(seconds));
    if (whole < 60) {
        return fmt::format("{} s", whole);
    }
    if (whole < 3600) {
        return fmt::format("{} min {:02} s", whole / 60, whole % 60);
    }
    if (whole < 86400) {
        return fmt::format("{} h {:02} min", whole / 3600, (whole % 3600) / 60);
    }
    // Whatever is left below the second unit is cut, not rounded: 90061 s reads "1 j 1 h".
    return fmt::format("{} j {} h", whole / 86400, (whole % 86400) / 3600);
}

// Collects alerts in whatever order the checks run and hands them over sorted, so a check can be
// moved without changing what the owner sees first.
class Alerts {
  public:
    // `since` is nullopt when the cause records no time; observe_owner_alerts then fills it with
    // the first sighting.
    void add(std::string_view id, const char* level, std::string title, std::string detail,
             std::optional<double> since, std::string action) {
        list_.push_back({std::string(id), level, std::move(title), std::move(detail), since,
                         std::move(action)});
    }
    // Callable only on an rvalue because it moves the list out: the collector is spent afterwards.
    // The sort is stable, so alerts of equal rank keep the order in which they were added.
    std::vector<OwnerAlert> in_order() && {
        std::stable_sort(list_.begin(), list_.end(), [](const OwnerAlert& a, const OwnerAlert& b) {
            return rank(a.id) < rank(b.id);
        });
        return std::move(list_);
    }

  private:
    // The position in OWNER_ALERT_IDS is the rank. An id missing from that list gets its size as
    // rank and so sorts after all the listed ones; a new alert needs an entry there to take its
    // place.
    static std::size_t rank(const std::string& id) {
        return static_cast<std::size_t>(
            std::find(OWNER_ALERT_IDS.begin(), OWNER_ALERT_IDS.end(), id) -
            OWNER_ALERT_IDS.begin());
    }
    std::vector<OwnerAlert> list_;
};

void storage_alerts(Alerts& alerts, const Json& snapshot, const Json& state) {
    const std::string refusal = text_at(state, "storage_directory_refusal");
    if (!refusal.empty()) {
        alerts.add("stockage_refuse", "danger",
                   "Le répertoire de stockage proposé n'a pas été retenu.", refusal, std::nullopt,
                   "Choisissez dans les paramètres ci-dessous un dossier dédié au stockage, qui "
                   "appartient au compte de ce serveur, hors des dossiers du système et de votre "
                   "dossier personnel.");
    }
    // Joins the listed messages with spaces, leaving out the refusal already shown above: the
    // refusal between "A" and "B" gives "A B". If the refusal is the only entry, the text stays
    // empty and no second alert is added.
    std::string unavailable;
    const Json* listed = support::member(snapshot, "alertes_stockage");
    if (listed != nullptr && listed->is_array()) {
        for (const Json& entry : *listed) {
            const std::string text = support::as_text(&entry);
            if (!text.empty() && text != refusal) {
                unavailable += unavailable.empty() ? text : " " + text;
            }
        }
    }
    if (!unavailable.empty()) {
        alerts.add("stockage_indisponible", "danger", "Le répertoire de stockage est inutilisable.",
                   unavailable, std::nullopt,
                   "Rebranchez ou remontez le disque qui porte ce répertoire, ou choisissez un "
                   "autre répertoire dans les paramètres. Le serveur reprend seul dès que le "
                   "répertoire est de nouveau utilisable ; d'ici là, il ne reçoit aucun blob.");
    }
}

void vault_alerts(Alerts& alerts, const Json& snapshot, const Json& state) {
    // The recorded time is both the condition and the alert's `since`: the alert is raised at each
    // evaluation for as long as the state holds a number under this key.
    if (const auto at = number_at(state, VAULT_INDEX_FALLBACK_KEY)) {
        alerts.add("index_coffre", "danger", "Index du coffre endommagé.",
                   "Le " + support::local_timestamp(*at) +
                       ", l'index chiffré du coffre n'a pas pu être authentifié : le serveur a "
                       "repris sa génération précédente. La dernière opération sur les blobs "
                       "avant cet instant peut être perdue ; aucun fichier du coffre n'a été "
                       "supprimé.",
                   *at, "Vérifiez l'état du disque de stockage et consultez les logs.");
    }
    // Independent of the check above, so both vault alerts can appear together.
    if (const auto at = number_at(state, VAULT_KEY_REFUSED_KEY)) {
        alerts.add("cle_coffre", "danger", "Le coffre ne s'ouvre pas avec la clé actuelle.",
                   "L'index chiffré du coffre de " + text_at(snapshot, "repertoire_stockage") +
                       " ne s'authentifie pas avec la clé de coffre que la plateforme a remise à "
                       "ce serveur : les blobs qu'il contient ne peuvent être ni rendus ni "
                       "supprimés, et aucun blob ne peut y être ajouté.",
                   *at,
                   "Vérifiez que ce répertoire de stockage est bien celui de ce serveur et non "
                   "celui d'une autre installation ; si c'est le cas, contactez le support de la "
                   "plateforme. Ne supprimez pas le dossier .qvix-vault : son contenu n'est "
                   "lisible qu'avec la bonne clé.");
    }
}

void integrity_alert(Alerts& alerts, const Json& state, double now) {
    const Json* times = support::member(state, INTEGRITY_INCIDENTS_KEY);
    if (times == nullptr || !times->is_array()) {
        return;
    }
    // Counts the incidents inside the window and keeps the earliest of them as `since`. The list
    // need not be sorted: incidents 1, 3 and 2 hours old give a count of 3 and a start 3 hours
    // ago.
    long long count = 0;
    std::optional<double> first;
    for (const Json& time : *times) {
        if (!time.is_number()) {
            continue;
        }
        const double at = time.get<double>();
        if (now - at < INTEGRITY_WINDOW_SECONDS) {
            ++count;
            first = first ? std::min(*first, at) : at;
        }
    }
    // Times older than the window may still be in the state; alone they raise nothing.
    if (count == 0) {
        return;
    }
    // Read apart from the times above, as ready-made text; when it is empty the alert keeps its
    // title and count without a detail.
    const std::string last = text_at(state, LAST_INTEGRITY_INCIDENT_KEY);
    alerts.add("incidents_integrite", "danger",
               count == 1 ? std::string("1 incident d'intégrité ces dernières 24 heures.")
                          : fmt::format("{} incidents d'intégrité ces dernières 24 heures.", count),
               last.empty() ? std::string() : "Dernier incident : " + last, first,
               "Un blob ne correspond plus à son empreinte ou a disparu du disque. Vérifiez la "
               "santé du disque (SMART, vérification du système de fichiers) et qu'aucun autre "
               "programme n'écrit dans le répertoire de stockage ; la plateforme a été "
               "prévenue.");
}

void platform_alerts(Alerts& alerts, const Json& state, double now) {
    const auto failing_since = number_at(state, HEARTBEAT_FAILING_SINCE_KEY);
    const auto consecutive = number_at(state, "consecutive_heartbeat_failures");
    // Both the start of the streak and a positive failure count are required, and the streak must
    // have lasted long enough, so a brief cut raises nothing. `since` is the start of the streak,
    // not the moment the threshold was reached.
    if (failing_since && consecutive && *consecutive > 0 &&
        now - *failing_since >= HEARTBEAT_ALERT_SECONDS) {
        const std::string error = text_at(state, "last_heartbeat_error");
        alerts.add("heartbeat_en_echec", "danger",
                   "Les heartbeats échouent depuis plus de 10 minutes.",
                   fmt::format("{} échecs consécutifs.", std::llround(*consecutive)) +
                       (error.empty() ? std::string() : " Dernière erreur : " + error),
                   *failing_since,
                   "Vérifiez la connexion Internet de cette machine et qu'aucun pare-feu ni proxy "
                   "ne bloque l'accès à la plateforme. Le serveur réessaie seul ; l'alerte "
                   "disparaît au premier heartbeat accepté.");
    }
    if (const auto at = number_at(state, TOKEN_REFUSED_KEY)) {
        alerts.add("jeton_refuse", "danger", "La plateforme refuse le jeton de ce serveur.",
                   "Ses requêtes sont rejetées (HTTP 401) : il ne reçoit plus ni tâche, ni gain, "
                   "ni mise à jour.",
                   *at,
                   "Si ce serveur a été retiré ou supprimé de votre compte, associez-le de "
                   "nouveau avec un code d'association neuf ; sinon, réinstallez le logiciel "
                   "depuis votre espace membre pour obtenir un jeton de liaison valide.");
    }
    // The sign gives the direction and duration() the size: a skew of 200 over the threshold reads
    // "avance de 3 min 20 s", -200 "retarde de 3 min 20 s". A skew exactly at the threshold raises
    // nothing.
    if (const auto skew = number_at(state, CLOCK_SKEW_KEY);
        skew && std::fabs(*skew) > CLOCK_SKEW_ALERT_SECONDS) {
        alerts.add("horloge_decalee", "warning", "L'horloge de cette machine est décalée.",
                   fmt::format("Elle {} de {} sur l'heure de la plateforme.",
                               *skew > 0 ? "avance" : "retarde", duration(*skew)),
                   std::nullopt,
                   "Activez la synchronisation automatique de l'heure (NTP) dans les réglages du "
                   "système et vérifiez le fuseau horaire.");
    }
}

void space_alerts(Alerts& alerts, const Json& snapshot, const VaultTally& tally) {
    const double total = number_at(snapshot, "total_disk_go").value_or(0.0);
    const double free = number_at(snapshot, "free_disk_go").value_or(0.0);
    const double limit = number_at(snapshot, "limite_stockage_go").value_or(0.0);
    // A missing total reads as 0 and skips this check, which also keeps the division by `total`
    // below defined.
    if (total > 0.0) {
        const bool disk_nearly_full = free <= total * (1.0 - NEARLY_FULL_RATIO);
        // Compares the same free space with the declared limit, so it adds to the first test only
        // when the limit exceeds the disk. Were the ratio 0.9, 15 free on a disk of 100 with a
        // limit of 200 would pass the first test (15 > 10) and be caught here (15 <= 20). A limit
        // of 0 or none skips it.
        const bool envelope_nearly_used = limit > 0.0 && free <= limit * (1.0 - NEARLY_FULL_RATIO);
        if (disk_nearly_full || envelope_nearly_used) {
            alerts.add("espace_libre", "warning", "L'espace libre est presque épuisé.",
                       fmt::format("Il reste {} Go libres sur le disque de stockage de {} Go "
                                   "({} % utilisés), pour une limite déclarée de {} Go.",
                                   gigabytes(free), gigabytes(total), percent(1.0 - free / total),
                                   gigabytes(limit)),
                       std::nullopt,
                       "Libérez de la place sur ce disque ou choisissez un répertoire de stockage "
                       "sur un disque plus grand : sans place libre, le serveur refuse les "
                       "nouveaux blobs.");
        }
    }
    // Without a known tally the byte count means nothing, and without a limit there is nothing to
    // compare with or divide by.
    if (tally.known && limit > 0.0) {
        const double used = static_cast<double>(tally.bytes) / kBytesPerGib;
        if (used >= limit * NEARLY_FULL_RATIO) {
            // A vault of 483183820800 bytes is 450 GiB, so under a limit of 500 the text gives
            // "450,0" and 90 %. Past the limit the percentage stops at 100 while the size goes on
            // growing.
            alerts.add("limite_stockage", "warning", "La limite de stockage est presque atteinte.",
                       fmt::format("Le coffre occupe {} Go sur les {} Go déclarés ({} %).",
                                   gigabytes(used), gigabytes(limit), percent(used / limit)),
                       std::nullopt,
                       "Augmentez la limite de stockage dans les paramètres si le disque en a la "
                       "place : au-delà, ce serveur occupe plus que l'espace que vous avez "
                       "déclaré prêter.");
        }
    }
}

void update_alerts(Alerts& alerts, const Json& snapshot) {
    const Json& update = section(snapshot, "mise_a_jour");
    const std::string running = text_at(snapshot, "version_logiciel");
    const std::string blocked = text_at(update, "version_bloquee");
    // A blocked version takes precedence: the return at the end of this branch keeps the general
    // failure alert below from being added for the same update.
    if (!blocked.empty()) {
        // The end of the block and the reason are each optional; the sentence is put together so
        // that it still reads whole without either.
        const auto until = number_at(update, "fin_blocage");
        const std::string reason = text_at(update, "raison_blocage");
        alerts.add(
            "mise_a_jour_bloquee", "warning",
            "La mise à jour vers la version " + blocked + " est bloquée.",
            "Son installation a échoué ; le serveur continue avec la version " + running +
                (until ? " et ne la retentera pas avant le " + support::local_timestamp(*until)
                       : std::string()) +
                "." + (reason.empty() ? std::string() : " Raison : " + reason),
            std::nullopt,
            "Rien à faire si une version plus récente est annoncée : elle sera installée. "
            "Si l'échec se répète, consultez les logs (canal UPDATE) et installez la "
            "mise à jour à la main depuis votre espace membre.");
        return;
    }
    // Only the state "error" raises the alert; an error text left beside any other state is not
    // shown.
    if (text_at(update, "etat_auto") == "error") {
        const std::string error = text_at(update, "erreur_auto");
        alerts.add("mise_a_jour_echec", "warning", "La mise à jour automatique a échoué.",
                   error.empty() ? std::string("Aucun détail n'a été enregistré.") : error,
                   std::nullopt,
                   "Le serveur continue avec la version " + running +
                       " et réessaiera seul. Consultez les logs (canal UPDATE) ; si la mise à "
                       "jour est requise, installez-la à la main depuis votre espace membre.");
    }
}

// First sightings of the alerts whose cause records no time, by alert name.
class Sightings {
  public:
    // Builds a new map from the present alerts alone, so one that disappears loses its first
    // sighting. Seen at 1000 and 1300, it dates from 1000; gone at 1600 and back at 1900, it dates
    // from 1900.
    void apply(std::vector<OwnerAlert>& alerts, double now) {
        std::lock_guard<std::mutex> guard(lock_);
        std::map<std::string, double> seen;
        for (OwnerAlert& alert : alerts) {
            const auto known = first_seen_.find(alert.id);
            const double first = known != first_seen_.end() ? known->second : now;
            // Recorded even for an alert that has its own time, so a first sighting is at hand if
            // a later pass gives it none.
            seen.emplace(alert.id, first);
            if (!alert.since) {
                alert.since = first;
            }
        }
        // Replaced only once the loop is through, so an exception while the map is being built
        // leaves the earlier sightings intact.
        first_seen_ = std::move(seen);
    }

    void forget() {
        std::lock_guard<std::mutex> guard(lock_);
        first_seen_.clear();
    }

  private:
    std::mutex lock_;
    std::map<std::string, double> first_seen_;
};

// One instance for the process, built on first use; it lives in memory, so a restart dates the
// undated alerts afresh.
Sightings& sightings() {
    static Sightings instance;
    return instance;
}

}  // namespace

// Leaves `since` empty where the cause has no time and touches no sighting, so evaluating does not
// alter what a later pass will report.
std::vector<OwnerAlert> evaluate_owner_alerts(const Json& snapshot, const Json& runtime_state,
                                              const VaultTally& tally, double now) {
    Alerts alerts;
    storage_alerts(alerts, snapshot, runtime_state);
    vault_alerts(alerts, snapshot, runtime_state);
    integrity_alert(alerts, runtime_state, now);
    platform_alerts(alerts, runtime_state, now);
    space_alerts(alerts, snapshot, tally);
    update_alerts(alerts, snapshot);
    return std::move(alerts).in_order();
}

// `alerts` must be the full list of the pass: Sightings forgets every id that is not in it.
std::vector<OwnerAlert> observe_owner_alerts(const Json& snapshot, const Json& runtime_state,
                                             const VaultTally& tally, double now) {
    std::vector<OwnerAlert> alerts = evaluate_owner_alerts(snapshot, runtime_state, tally, now);
    sightings().apply(alerts, now);
    return alerts;
}

// nullopt means the pass could not be evaluated, which differs from an empty list, where no alert
// is active.
std::optional<std::vector<OwnerAlert>> observe_node_pass(const Json& snapshot, double now,
                                                         const VaultFiguresReader& read_figures) {
    try {
        const std::string root = text_at(snapshot, "repertoire_stockage");
        if (!root.empty()) {
            // Runs before vault_tally() is read below, so the space check sees the refreshed
            // figures. The text goes through u8string because a path built from a plain string
            // would be read in the system's code page on Windows, spoiling accented folder names.
            refresh_vault_tally(std::filesystem::path(std::u8string(root.begin(), root.end())), now,
                                read_figures);
        }
        return observe_owner_alerts(snapshot, load_runtime_state(), vault_tally(), now);
    } catch (const std::exception&) {
        // The page's "since", the tally's freshness and the notifications wait for the next
        // pass; this one goes on.
        return std::nullopt;
    }
}

// The next observation dates every undated alert from its own `now`, as on a first pass.
void forget_owner_alert_sightings() {
    sightings().forget();
}

}  // namespace tunnel_client

/*
 * Checks the server snapshot at three levels. The first tests build it from fixed host readings,
 * configuration, runtime state and clock, so each figure can be worked out by hand. The next ones
 * exercise its sources: resolving and creating the storage root, choosing a hardware address, and
 * reading this machine. The last ones run the whole path through the state stores, which must be
 * initialised first, and show which storage problems become an alert and which are thrown to the
 * caller.
 */
#include "machine/snapshot.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/portable.hpp"
#include "machine/health.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/clock.hpp"
#include "support/host.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

// The clock given to the snapshot; boot times in these tests are written as offsets from it, in
// seconds.
constexpr double NOW = 1700000000.0;
// 2^30 bytes. Being a power of two, it divides exactly by 2 and 8, so the tables can state true
// halves such as 2.5 GiB.
constexpr std::uint64_t GIB = 1073741824;

// Lists the keys in iteration order, which makes the comparison with a literal list sensitive to a
// key that is moved as well as to one that is missing.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Bytes for a figure in GiB, to the nearest byte.
std::uint64_t gib(double value) {
    // Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest byte. This
    // holds for figures that are not negative, the only ones used here.
    return static_cast<std::uint64_t>(value * GIB + 0.5);
}

#ifndef _WIN32
// Follows links, as stat does. The mask drops the file type and keeps the permission bits with
// setuid, setgid and sticky. A path that cannot be read gives 0, which cannot be mistaken for the
// 0744 expected below.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}
#endif

using test_support::is_owner_only;
using test_support::ScopedEnvironment;
using test_support::TemporaryFolder;

// A 500 GiB disk with 250 GiB free, 16 GiB of memory with 8 available, 8 threads.
HostReadings sample_host() {
    // Fields not set here keep the defaults of HostReadings; with them the snapshot carries no
    // storage alert. Tests change single fields of the copy they receive.
    HostReadings host;
    host.disk_total_bytes = 500 * GIB;
    host.disk_free_bytes = 250 * GIB;
    host.ram_total_bytes = 16 * GIB;
    host.ram_available_bytes = 8 * GIB;
    host.cpu_threads = 8;
    host.host_name = "atelier-01";
    host.mac_address = "3c:22:fb:12:34:56";
    host.system = "Linux 6.1.0-18-amd64 (x86_64)";
    return host;
}

Json sample_config() {
    // The name and comment are empty, so the fallback rules apply unless a test sets them. The
    // limit of 100 is below the 250 GiB free on the sample disk, so it is the limit that bounds
    // the allowed space.
    return Json{{"server_name", ""},
                {"storage_directory", "/srv/quarvix"},
                {"storage_zone", "france"},
                {"storage_limit_gb", 100},
                {"comment", ""},
                {"pairing_code", ""},
                {"api_base_url", "https://api.example"},
                {"heartbeat_interval", 120}};
}

// The runtime state of a node that started an hour ago and heard nothing from the platform.
Json fresh_runtime_state() {
    // Starts from the node's own default state, so a default that changes there shows up in the
    // expected records below. One hour of uptime is worth 4 bonus points.
    Json state = make_default_runtime_state(settings());
    state["last_boot_at"] = NOW - 3600;
    return state;
}

// The common entry for the fixed-figure tests. Folder, readings and clock are passed in, so
// results do not vary with the machine. The default arguments are evaluated again at each call, so
// no test sees another one's changes.
Json snapshot_with(const Json& config, const Json& state = fresh_runtime_state(),
                   const HostReadings& host = sample_host()) {
    return build_server_snapshot(config, state, "/srv/quarvix", host, NOW);
}

// Changes one key of the sample configuration. A null value is stored under the key, which is a
// different case from a key that is absent.
Json snapshot_with_config(const char* key, const Json& value) {
    Json config = sample_config();
    config[key] = value;
    return snapshot_with(config);
}

// Lays the given keys over the fresh state one by one. Keys that are not named keep their
// defaults, so a test lists only what it is about.
Json snapshot_with_state(const Json& changes) {
    Json state = fresh_runtime_state();
    for (const auto& [key, value] : changes.items()) {
        state[key] = value;
    }
    return snapshot_with(sample_config(), state);
}

// The two alerts come from different sources: the refusal is read from the runtime state, the
// unusable root from the host readings. With neither the value is an empty array, not null, so a
// reader can loop over it without a test.
TEST(ServerSnapshot, StorageAlertsNameARefusedDirectoryThenAnUnusableRoot) {
    EXPECT_EQ(snapshot_with(sample_config())["alertes_stockage"], Json::array());
    HostReadings host = sample_host();
    host.storage_unavailable = "disque absent";
    Json state = fresh_runtime_state();
    state["storage_directory_refusal"] = "répertoire refusé";
    EXPECT_EQ(snapshot_with(sample_config(), state, host)["alertes_stockage"],
              (Json{"répertoire refusé", "disque absent"}));
}

// Key names and their order are part of the record's contract, at the top level and in each nested
// record. A key that is added, renamed or moved must be changed here too, and the count of 25
// top-level keys is checked again in the live test.
TEST(ServerSnapshot, KeysOfEveryRecordInOrder) {
    const Json snapshot = snapshot_with(sample_config());
    EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"nom",
                                                           "hote",
                                                           "port",
                                                           "commentaire",
                                                           "repertoire_stockage",
                                                           "zone_stockage",
                                                           "limite_stockage_go",
                                                           "ram_go",
                                                           "cpu_threads",
                                                           "adresse_mac",
                                                           "espace_libre_go",
                                                           "score_sante",
                                                           "score_sante_label",
                                                           "score_sante_details",
                                                           "version_logiciel",
                                                           "mise_a_jour",
                                                           "cycle_vie",
                                                           "compte",
                                                           "gains",
                                                           "systeme",
                                                           "total_disk_go",
                                                           "free_disk_go",
                                                           "total_ram_go",
                                                           "available_ram_go",
                                                           "alertes_stockage"}));
    EXPECT_EQ(
        keys_of(snapshot["mise_a_jour"]),
        (std::vector<std::string>{"derniere_version", "version_minimale", "url_mise_a_jour",
                                  "notes_version", "disponible", "requise", "dernier_controle",
                                  "etat_auto", "message_auto", "erreur_auto", "version_en_attente",
                                  "derniere_version_telechargee", "derniere_version_appliquee",
                                  "version_bloquee", "raison_blocage", "fin_blocage"}));
    EXPECT_EQ(keys_of(snapshot["cycle_vie"]),
              (std::vector<std::string>{"statut", "message", "date_demande",
                                        "date_relocalisation_terminee", "date_desinstallation",
                                        "source_demande", "repliques_actives", "taches_ouvertes",
                                        "peut_finaliser"}));
    EXPECT_EQ(keys_of(snapshot["compte"]),
              (std::vector<std::string>{"est_associe", "utilisateur_id", "pseudo", "courriel",
                                        "statut_association", "message_association"}));
    EXPECT_EQ(keys_of(snapshot["gains"]),
              (std::vector<std::string>{
                  "total_centimes", "aujourdhui_centimes", "estimes_total_centimes",
                  "global_actif_centimes", "accumulation_centimes", "en_cours_centimes",
                  "dernier_credit_centimes", "date_dernier_gain", "projection_heure_centimes",
                  "projection_jour_centimes", "projection_mois_centimes"}));
    EXPECT_EQ(keys_of(snapshot["score_sante_details"]),
              (std::vector<std::string>{"stockage_points", "memoire_points", "heartbeat_points",
                                        "taches_points", "bonus_stabilite", "penalite_incidents",
                                        "heartbeat_success_rate", "task_success_rate",
                                        "uptime_minutes"}));
}

TEST(ServerSnapshot, MeasuredAndFixedKeys) {
    const Json snapshot = snapshot_with(sample_config());
    EXPECT_EQ(snapshot["hote"], "atelier-01");
    EXPECT_TRUE(snapshot["port"].is_null());
    EXPECT_EQ(snapshot["repertoire_stockage"], "/srv/quarvix");
    EXPECT_EQ(snapshot["adresse_mac"], "3c:22:fb:12:34:56");
    EXPECT_EQ(snapshot["systeme"], "Linux 6.1.0-18-amd64 (x86_64)");
    EXPECT_EQ(snapshot["version_logiciel"], settings().SOFTWARE_VERSION);
    EXPECT_EQ(snapshot["cpu_threads"], 8);
    EXPECT_EQ(snapshot["ram_go"], 16);
    EXPECT_TRUE(snapshot["ram_go"].is_number_integer());
    EXPECT_TRUE(snapshot["total_disk_go"].is_number_float());
    EXPECT_EQ(snapshot["total_disk_go"], 500.0);
    EXPECT_EQ(snapshot["free_disk_go"], 250.0);
    EXPECT_EQ(snapshot["total_ram_go"], 16.0);
    EXPECT_EQ(snapshot["available_ram_go"], 8.0);
}

TEST(ServerSnapshot, SizesAreRoundedToHundredthsOfGibibytes) {
    struct Case {
        std::uint64_t bytes;
        double gib;
        long long ram_go;
    };
    const std::vector<Case> cases = {
        {0, 0.0, 0},
        {GIB / 8, 0.12, 0},      // exactly 0.125: the half goes to the even hundredth
        {3 * GIB / 8, 0.38, 0},  // exactly 0.375
        {1234567890123, 1149.78, 1150},
        {5 * GIB / 2, 2.5, 2},  // 2.5 GiB of memory: 2, half to even
        {7 * GIB / 2, 3.5, 4},
        {gib(15.996), 16.0, 16},  // the integer comes from the 2-decimal value
    };
    for (const Case& c : cases) {
        // All four readings get the same byte count, so the inner loop holds the four keys to one
        // rounding rule.
        HostReadings host = sample_host();
        host.disk_total_bytes = c.bytes;
        host.disk_free_bytes = c.bytes;
        host.ram_total_bytes = c.bytes;
        host.ram_available_bytes = c.bytes;
        const Json snapshot = snapshot_with(sample_config(), fresh_runtime_state(), host);
        for (const char* key :
             {"total_disk_go", "free_disk_go", "total_ram_go", "available_ram_go"}) {
            // An exact comparison: the rounded figure must be the very double that the two-decimal
            // literal stands for, with no trailing noise.
            EXPECT_EQ(snapshot[key].get<double>(), c.gib) << key << " for " << c.bytes;
        }
        EXPECT_EQ(snapshot["ram_go"], c.ram_go) << c.bytes;
    }
}

// The effective limit is the declared one when positive, otherwise the size of the disk. The
// allowed free space is the smaller of that limit and the free disk space, so 100 declared with
// 250 free gives 100, and 500 declared with 120.4 free gives 120. Both are reported as whole
// numbers, halves to even.
TEST(ServerSnapshot, StorageLimitAndAllowedFreeSpace) {
    struct Case {
        Json limit;
        std::uint64_t disk_total, disk_free;
        long long expected_limit, expected_free;
    };
    const std::vector<Case> cases = {
        {0, 500 * GIB, 250 * GIB, 500, 250},         // no declared limit: the disk
        {"", 500 * GIB, 250 * GIB, 500, 250},        //
        {nullptr, gib(499.5), 250 * GIB, 500, 250},  // 499.5 -> 500
        {-10, 500 * GIB, 250 * GIB, 500, 250},       // not positive: the disk
        {500, 600 * GIB, gib(120.4), 500, 120},      // limit above the free space
        {100, 500 * GIB, 250 * GIB, 100, 100},       // free space above the limit
        {"250", 500 * GIB, 300 * GIB, 250, 250},     // numeric text
        {" 42.5 ", 500 * GIB, 300 * GIB, 42, 42},    // 42.5 -> 42, half to even
        {43.5, 500 * GIB, 300 * GIB, 44, 44},        // 43.5 -> 44
        {100, 500 * GIB, gib(99.5), 100, 100},       // 99.5 free -> 100, half to even
        {100, 500 * GIB, gib(98.5), 100, 98},        // 98.5 free -> 98
    };
    for (const Case& c : cases) {
        Json config = sample_config();
        config["storage_limit_gb"] = c.limit;
        HostReadings host = sample_host();
        host.disk_total_bytes = c.disk_total;
        host.disk_free_bytes = c.disk_free;
        const Json snapshot = snapshot_with(config, fresh_runtime_state(), host);
        EXPECT_EQ(snapshot["limite_stockage_go"], c.expected_limit) << c.limit;
        EXPECT_EQ(snapshot["espace_libre_go"], c.expected_free) << c.limit;
        // Holds for fractional limits too: 43.5 must be reported as the integer 44, not as a
        // float.
        EXPECT_TRUE(snapshot["limite_stockage_go"].is_number_integer());
    }
}

// A limit that is present but cannot be read stops the snapshot, unlike the runtime counters,
// where unreadable text counts as 0. Only null, empty text and numbers that are not positive mean
// "no limit". The value true is rejected rather than taken as 1, and "12 Go" rather than read as
// 12.
TEST(ServerSnapshot, UnreadableStorageLimitFails) {
    for (const Json& limit : {Json("beaucoup"), Json(true), Json::array({1}), Json("12 Go")}) {
        EXPECT_THROW(snapshot_with_config("storage_limit_gb", limit), std::invalid_argument)
            << limit;
    }
}

// Ties the snapshot to the two functions of the health module. It must hand them the limited
// figures: with 250 GiB free and a limit of 100, the free space passed on is 100, so storage earns
// its full 35 points.
TEST(ServerSnapshot, HealthAndProjectionsUseTheEffectiveFigures) {
    // Limit 100 with 250 GiB free: allowed 100, all of the envelope free.
    Json state = fresh_runtime_state();
    // Three heartbeats without failure give 20 points, one failed task and no success gives 0, and
    // 9000 seconds are 150 minutes, worth the full bonus of 10.
    state["heartbeat_success_total"] = 3;
    state["task_failure_total"] = 1;
    state["last_boot_at"] = NOW - 9000;
    const Json snapshot = snapshot_with(sample_config(), state);
    // The same state and clock as the snapshot used; another clock would change the uptime and
    // with it the bonus.
    const Json expected = _compute_health_metrics(100, 100, 8, 16, state, NOW);
    EXPECT_EQ(snapshot["score_sante"], expected["score"]);
    EXPECT_EQ(snapshot["score_sante_label"], expected["label"]);
    EXPECT_EQ(snapshot["score_sante_details"], expected["details"]);
    // 35 + 8 (7.5 -> 8) + 20 + 0 + 10 = 73.
    EXPECT_EQ(snapshot["score_sante"], 73);
    EXPECT_EQ(snapshot["score_sante_label"], "Stable");

    const Json& gains = snapshot["gains"];
    // The gain estimate takes the score just computed, so the health figures have to be ready
    // before the projections.
    const double hourly = _estimate_hourly_gain_centimes(100, 100, 16, 8, 73);
    // Exact comparisons are possible because both sides start from the same double. A day is 24
    // hours and a month 30 days, multiplied in that order.
    EXPECT_EQ(gains["projection_heure_centimes"].get<double>(), hourly);
    EXPECT_EQ(gains["projection_jour_centimes"].get<double>(), hourly * 24);
    EXPECT_EQ(gains["projection_mois_centimes"].get<double>(), hourly * 24 * 30);
}

TEST(ServerSnapshot, ProjectionsOfTheGainWorkedExampleFigures) {
    // Limit 100, 50 GiB free, 16 GiB of memory, 8 threads; the state gives a score of 78.
    Json state = fresh_runtime_state();
    state["heartbeat_success_total"] = 10;
    state["task_success_total"] = 10;
    state["last_boot_at"] = NOW - 150 * 60;
    HostReadings host = sample_host();
    // Below the limit of 100, so here the disk bounds the allowed space and the free ratio is 0.5.
    host.disk_free_bytes = 50 * GIB;
    host.ram_available_bytes = 16 * GIB;
    const Json snapshot = snapshot_with(sample_config(), state, host);
    // Asserted rather than expected: the projections below are worked out for a score of 78 and
    // would say nothing with another one.
    ASSERT_EQ(snapshot["score_sante"], 78);  // 18 + 15 + 20 + 15 + 10
    EXPECT_DOUBLE_EQ(snapshot["gains"]["projection_heure_centimes"].get<double>(), 4.527525);
    EXPECT_DOUBLE_EQ(snapshot["gains"]["projection_jour_centimes"].get<double>(), 108.6606);
    EXPECT_DOUBLE_EQ(snapshot["gains"]["projection_mois_centimes"].get<double>(), 3259.818);
}

// The three texts are trimmed but fall back differently. An empty name becomes the host name, an
// empty zone becomes "france", and a comment with nothing left after trimming becomes null. For
// the name the choice comes before the trimming, so a name made of blanks ends as empty text, not
// as the host name.
TEST(ServerSnapshot, NameCommentAndZoneRules) {
    struct Case {
        const char* key;
        Json value;
        const char* snapshot_key;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"server_name", "", "nom", "atelier-01"},
        {"server_name", nullptr, "nom", "atelier-01"},
        {"server_name", "  Nœud du grenier \t", "nom", "Nœud du grenier"},
        {"server_name", "   ", "nom", ""},  // blanks are non-empty: chosen, then trimmed
        {"comment", "", "commentaire", nullptr},
        {"comment", " \t ", "commentaire", nullptr},
        {"comment", nullptr, "commentaire", nullptr},
        {"comment", "  disque SSD ", "commentaire", "disque SSD"},
        {"storage_zone", "", "zone_stockage", "france"},
        {"storage_zone", nullptr, "zone_stockage", "france"},
        {"storage_zone", " bretagne ", "zone_stockage", "bretagne"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snapshot_with_config(c.key, c.value)[c.snapshot_key], c.expected)
            << c.key << "=" << c.value;
    }
    // Keys that are absent must give the same results as empty ones, so a configuration written
    // without them still yields a full record.
    Json without_keys = sample_config();
    without_keys.erase("server_name");
    without_keys.erase("comment");
    without_keys.erase("storage_zone");
    const Json snapshot = snapshot_with(without_keys);
    EXPECT_EQ(snapshot["nom"], "atelier-01");
    EXPECT_TRUE(snapshot["commentaire"].is_null());
    EXPECT_EQ(snapshot["zone_stockage"], "france");
}

// A count of 0 means the reading gave no figure; the snapshot then reports one thread.
TEST(ServerSnapshot, CpuThreadsFallBackToOne) {
    HostReadings host = sample_host();
    host.cpu_threads = 0;
    EXPECT_EQ(snapshot_with(sample_config(), fresh_runtime_state(), host)["cpu_threads"], 1);
}

// Gives the complete nested records of a node that has not heard from the platform. Both version
// fields repeat the running version, and no update is marked as available or required. Dates that
// are not known are null, while unknown texts are empty, a difference that readers of the record
// can rely on.
TEST(ServerSnapshot, FreshRuntimeStateRecords) {
    const std::string& version = settings().SOFTWARE_VERSION;
    const Json snapshot = snapshot_with(sample_config());
    EXPECT_EQ(snapshot["mise_a_jour"], (Json{{"derniere_version", version},
                                             {"version_minimale", version},
                                             {"url_mise_a_jour", ""},
                                             {"notes_version", ""},
                                             {"disponible", false},
                                             {"requise", false},
                                             {"dernier_controle", nullptr},
                                             {"etat_auto", "idle"},
                                             {"message_auto", ""},
                                             {"erreur_auto", ""},
                                             {"version_en_attente", ""},
                                             {"derniere_version_telechargee", ""},
                                             {"derniere_version_appliquee", ""},
                                             {"version_bloquee", ""},
                                             {"raison_blocage", ""},
                                             {"fin_blocage", nullptr}}));
    EXPECT_EQ(snapshot["cycle_vie"], (Json{{"statut", "actif"},
                                           {"message", ""},
                                           {"date_demande", nullptr},
                                           {"date_relocalisation_terminee", nullptr},
                                           {"date_desinstallation", nullptr},
                                           {"source_demande", ""},
                                           {"repliques_actives", 0},
                                           {"taches_ouvertes", 0},
                                           {"peut_finaliser", false}}));
    EXPECT_EQ(snapshot["compte"], (Json{{"est_associe", false},
                                        {"utilisateur_id", nullptr},
                                        {"pseudo", ""},
                                        {"courriel", ""},
                                        {"statut_association", "unlinked"},
                                        {"message_association", ""}}));
    const Json& gains = snapshot["gains"];
    // The amounts are zero, unlike the projections: those come from the resources, and their base
    // is 8 before any resource is added, so they are above 0 even with no gain recorded.
    for (const char* key : {"total_centimes", "aujourdhui_centimes", "estimes_total_centimes",
                            "global_actif_centimes", "accumulation_centimes", "en_cours_centimes",
                            "dernier_credit_centimes"}) {
        EXPECT_EQ(gains[key], 0) << key;
    }
    EXPECT_TRUE(gains["date_dernier_gain"].is_null());
    EXPECT_GT(gains["projection_heure_centimes"].get<double>(), 0.0);
}

// A stored empty text or null is treated like an absent key. The fallback is therefore applied
// while the snapshot is built, and does not rely on the defaults that the state was created with.
TEST(ServerSnapshot, EmptiedRuntimeStateFallsBackToDefaults) {
    // The "else" rules hold even when the stored values were cleared by the platform.
    const Json snapshot = snapshot_with_state({{"latest_version", ""},
                                               {"minimum_version", nullptr},
                                               {"auto_update_stage", ""},
                                               {"lifecycle_status", ""},
                                               {"pairing_status", nullptr}});
    EXPECT_EQ(snapshot["mise_a_jour"]["derniere_version"], settings().SOFTWARE_VERSION);
    EXPECT_EQ(snapshot["mise_a_jour"]["version_minimale"], settings().SOFTWARE_VERSION);
    EXPECT_EQ(snapshot["mise_a_jour"]["etat_auto"], "idle");
    EXPECT_EQ(snapshot["cycle_vie"]["statut"], "actif");
    EXPECT_EQ(snapshot["compte"]["statut_association"], "unlinked");

    // An empty object goes one step further: not a single key is there, and amounts still come out
    // as 0 and dates as null.
    const Json bare = snapshot_with(sample_config(), Json::object());
    EXPECT_EQ(bare["mise_a_jour"]["derniere_version"], settings().SOFTWARE_VERSION);
    EXPECT_EQ(bare["gains"]["accumulation_centimes"], 0);
    EXPECT_TRUE(bare["cycle_vie"]["date_demande"].is_null());
}

// Most values pass unchanged, but some are given a fixed type: 1 and "oui" become true, and the
// count "3" becomes the number 3. Dates are copied in whatever form they arrive, as a number of
// seconds or as text, without being parsed.
TEST(ServerSnapshot, PlatformDataIsCopiedFromTheRuntimeState) {
    const Json snapshot = snapshot_with_state({{"latest_version", "2.0.0"},
                                               {"minimum_version", "1.5.0"},
                                               {"update_url", "https://maj.example/2.0.0"},
                                               {"update_available", true},
                                               {"update_required", 1},
                                               {"last_update_check_at", 1699999000.25},
                                               {"lifecycle_status", "retrait_demande"},
                                               {"lifecycle_requested_at", "2024-03-01T10:00:00Z"},
                                               {"lifecycle_active_replica_count", 12},
                                               {"lifecycle_open_task_count", "3"},
                                               {"lifecycle_can_finalize", "oui"},
                                               {"linked_user_id", 42},
                                               {"linked_user_pseudo", "marie"},
                                               {"pairing_status", "linked"},
                                               {"gains_today_centimes", 7},
                                               {"last_credit_centimes", 4},
                                               {"last_gain_at", "2024-03-01 09:00:00"}});
    EXPECT_EQ(snapshot["mise_a_jour"]["derniere_version"], "2.0.0");
    EXPECT_EQ(snapshot["mise_a_jour"]["version_minimale"], "1.5.0");
    EXPECT_EQ(snapshot["mise_a_jour"]["url_mise_a_jour"], "https://maj.example/2.0.0");
    EXPECT_EQ(snapshot["mise_a_jour"]["disponible"], true);
    EXPECT_EQ(snapshot["mise_a_jour"]["requise"], true);
    EXPECT_EQ(snapshot["mise_a_jour"]["dernier_controle"], 1699999000.25);
    EXPECT_EQ(snapshot["cycle_vie"]["statut"], "retrait_demande");
    EXPECT_EQ(snapshot["cycle_vie"]["date_demande"], "2024-03-01T10:00:00Z");
    EXPECT_EQ(snapshot["cycle_vie"]["repliques_actives"], 12);
    EXPECT_EQ(snapshot["cycle_vie"]["taches_ouvertes"], 3);
    EXPECT_EQ(snapshot["cycle_vie"]["peut_finaliser"], true);
    EXPECT_EQ(snapshot["compte"]["est_associe"], true);
    EXPECT_EQ(snapshot["compte"]["utilisateur_id"], 42);
    EXPECT_EQ(snapshot["compte"]["pseudo"], "marie");
    EXPECT_EQ(snapshot["compte"]["statut_association"], "linked");
    EXPECT_EQ(snapshot["gains"]["aujourdhui_centimes"], 7);
    EXPECT_EQ(snapshot["gains"]["dernier_credit_centimes"], 4);
    EXPECT_EQ(snapshot["gains"]["date_dernier_gain"], "2024-03-01 09:00:00");
}

// The link flag is derived from the id: null, 0 and empty text mean that no account is linked. The
// id itself is still reported as stored, so a 0 stays 0 and does not turn into null.
TEST(ServerSnapshot, AccountIsLinkedOnlyByANonEmptyUserId) {
    const std::vector<std::pair<Json, bool>> cases = {
        {nullptr, false}, {0, false}, {"", false}, {42, true}, {"u-42", true}};
    for (const auto& [user_id, linked] : cases) {
        const Json account = snapshot_with_state({{"linked_user_id", user_id}})["compte"];
        EXPECT_EQ(account["est_associe"], linked) << user_id;
        EXPECT_EQ(account["utilisateur_id"], user_id);
    }
}

// The accumulation is the estimated total less the credited total: 12.5 - 10 = 2.5. It may be
// negative, as with 5 - 10 = -5. Empty or unreadable amounts count as 0 and do not stop the
// snapshot.
TEST(ServerSnapshot, EarningsAccumulation) {
    struct Case {
        Json estimated, credited, expected_accumulation;
    };
    const std::vector<Case> cases = {
        {12.5, 10, 2.5},       {5, 10, -5},  // below the credited total: negative, not clamped
        {7.5, 10, -2.5},       {nullptr, 10, -10},  // empty counts as 0
        {12.5, nullptr, 12.5}, {"12.5", 10, 2.5},   // numeric text
        {"n/a", "rien", 0},                         // unreadable counts as 0
    };
    for (const Case& c : cases) {
        const Json gains = snapshot_with_state({{"gains_estimated_total_centimes", c.estimated},
                                                {"gains_total_centimes", c.credited}})["gains"];
        EXPECT_EQ(gains["accumulation_centimes"], c.expected_accumulation)
            << c.estimated << " - " << c.credited;
        // The amount in progress carries the same figure as the accumulation, and the two
        // estimated totals are equal to each other.
        EXPECT_EQ(gains["en_cours_centimes"], c.expected_accumulation);
        EXPECT_EQ(gains["estimes_total_centimes"], gains["global_actif_centimes"]);
    }
    // The loop only compares the two estimated totals with one another, so this example pins them,
    // and the credited total, to actual numbers.
    const Json gains = snapshot_with_state(
        {{"gains_estimated_total_centimes", 12.5}, {"gains_total_centimes", 10}})["gains"];
    EXPECT_EQ(gains["global_actif_centimes"], 12.5);
    EXPECT_EQ(gains["estimes_total_centimes"], 12.5);
    EXPECT_EQ(gains["total_centimes"], 10);
}

// Each test gets its own fixture object and so its own temporary folder. The storage root is the
// only configuration key these tests fill in.
class StorageRoot : public ::testing::Test {
  protected:
    Json config_for(const std::string& directory) { return Json{{"storage_directory", directory}}; }
    TemporaryFolder folder_;
};

// Only the last part of the path may be created, with access for its owner alone. Running it again
// must return the same path, so the call can be repeated at each start.
TEST_F(StorageRoot, CreatesAMissingFolderOwnerOnlyButNotItsParents) {
    const fs::path wanted = folder_.path() / "stockage";
    const fs::path root = _storage_root(config_for(wanted.string()));
    EXPECT_EQ(root, wanted);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(is_owner_only(root));
#ifndef _WIN32
    // Again on an existing folder: accepted as it is; the node sets modes only on folders it
    // creates.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(_storage_root(config_for(wanted.string())), wanted);
    // 0744 is what the line above set: all rights for the owner, reading for group and others. An
    // owner-only mode here would mean that an existing folder had been changed.
    EXPECT_EQ(mode_of(root), 0744u);
#endif
    // Missing parents mean a disk that is not there: nothing is created.
    const fs::path nested = folder_.path() / "a" / "b" / "stockage";
    EXPECT_THROW(_storage_root(config_for(nested.string())), storage_roots::StorageRootUnavailable);
    // The first missing parent is checked, which shows that the path was refused before any part
    // of it was made.
    EXPECT_FALSE(fs::exists(folder_.path() / "a"));
}

TEST_F(StorageRoot, ExpandsTheHomeDirectory) {
    // The parent has to exist beforehand, since only the final "stockage" is created by the call.
    fs::create_directories(folder_.path() / "maison" / "quarvix");
#ifdef _WIN32
    ScopedEnvironment home("USERPROFILE", (folder_.path() / "maison").string());
#else
    // Redirects the home directory into the temporary folder, so that expanding "~" cannot create
    // anything in the real one.
    ScopedEnvironment home("HOME", (folder_.path() / "maison").string());
#endif
    EXPECT_EQ(_storage_root(config_for("~/quarvix/stockage")),
              folder_.path() / "maison" / "quarvix" / "stockage");
    EXPECT_TRUE(fs::is_directory(folder_.path() / "maison" / "quarvix" / "stockage"));
    // The home itself may not be the root.
    try {
        // Written as try and catch because the exception's content matters as well as its type:
        // refused() must be true and root() must hold the expanded path. If nothing is thrown, the
        // next line records the failure.
        _storage_root(config_for("~"));
        ADD_FAILURE() << "the home directory was accepted";
    } catch (const storage_roots::StorageRootUnavailable& refused) {
        EXPECT_TRUE(refused.refused());
        EXPECT_EQ(refused.root(), folder_.path() / "maison");
    }
}

#ifndef _WIN32
// Links to folders need a privilege on Windows; the POSIX build checks the resolution.
TEST_F(StorageRoot, ResolvesLinksAndRelativeParts) {
    // "lien" points to "reel", and the path goes through "x", which does not exist, and back with
    // "..". The result must be "reel/blobs": the link is followed, the detour dropped, and the
    // missing last folder created at the real place.
    fs::create_directory(folder_.path() / "reel");
    fs::create_directory_symlink(folder_.path() / "reel", folder_.path() / "lien");
    const fs::path root =
        _storage_root(config_for((folder_.path() / "lien" / "x" / ".." / "blobs").string()));
    // Compares with an unresolved path below the temporary folder, so folder_.path() must itself
    // be free of links for this to hold.
    EXPECT_EQ(root, folder_.path() / "reel" / "blobs");
    EXPECT_TRUE(fs::is_directory(folder_.path() / "reel" / "blobs"));
}
#endif

// Empty text and null both select "stockage" under the current directory. The second call finds
// the folder made by the first and accepts it.
TEST_F(StorageRoot, EmptyDirectoryMeansStockageInTheCurrentDirectory) {
    // The current directory belongs to the whole process. It is saved here and put back on both
    // ways out, otherwise later tests would resolve their relative paths inside this temporary
    // folder.
    const fs::path previous = fs::current_path();
    fs::current_path(folder_.path());
    // Declared outside the try block so that the results can be compared after the current
    // directory is back.
    fs::path root_of_empty, root_of_null;
    try {
        root_of_empty = _storage_root(config_for(""));
        root_of_null = _storage_root(Json{{"storage_directory", nullptr}});
    } catch (...) {
        fs::current_path(previous);
        throw;
    }
    fs::current_path(previous);
    // The returned paths are absolute, so they still name the right folder now that the current
    // directory has changed back.
    EXPECT_EQ(root_of_empty, folder_.path() / "stockage");
    EXPECT_EQ(root_of_null, folder_.path() / "stockage");
    EXPECT_TRUE(fs::is_directory(folder_.path() / "stockage"));
}

// Covers three obstacles: a plain file where the root should be, a file in place of its parent,
// and a parent that does not allow writing. Each has to reach the caller as an exception that can
// be caught as fs::filesystem_error.
TEST_F(StorageRoot, FailsWithTheFileSystemError) {
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the next line uses its path.
    std::ofstream(folder_.path() / "fichier") << "x";
    EXPECT_THROW(_storage_root(config_for((folder_.path() / "fichier").string())),
                 fs::filesystem_error);
    EXPECT_THROW(_storage_root(config_for((folder_.path() / "fichier" / "sous").string())),
                 fs::filesystem_error);
#ifndef _WIN32
    // The superuser is not bound by permission bits and could create the folder, so this part runs
    // only for other users.
    if (::geteuid() != 0) {
        fs::create_directory(folder_.path() / "ferme");
        // Reading and entering are allowed but not writing: the parent can be examined, and only
        // the creation inside it fails.
        fs::permissions(folder_.path() / "ferme", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(_storage_root(config_for((folder_.path() / "ferme" / "stockage").string())),
                     fs::filesystem_error);
        // Reached even if the check above fails, since EXPECT_THROW records the failure and goes
        // on.
        fs::permissions(folder_.path() / "ferme", fs::perms::owner_all);
    }
#endif
}

// Depends on the machine, so only the form is checked: pairs of hexadecimal digits, any number of
// them, in the platform's own notation. "Non detectee" is the text returned when no address
// qualifies, and there is then nothing more to check.
TEST(MacAddress, NeverTheAllZeroAddress) {
    const std::string address = get_mac_address();
    if (address != "Non detectee") {
#ifdef _WIN32
        EXPECT_TRUE(std::regex_match(address, std::regex("([0-9A-F]{2}-)*[0-9A-F]{2}"))) << address;
        EXPECT_NE(address.rfind("00-00", 0), 0u) << address;
#else
        EXPECT_TRUE(std::regex_match(address, std::regex("([0-9a-f]{2}:)*[0-9a-f]{2}"))) << address;
        // Searching backwards from position 0 can only match at the very start, so this asks
        // whether the address begins with 00:00.
        EXPECT_NE(address.rfind("00:00", 0), 0u) << address;
#endif
    }
}

// The choice among given address lists, whatever this machine's interfaces are: the host's
// order is kept, and empty and all-zero addresses are passed over in both text forms.
TEST(MacAddress, FirstQualifyingAddressOfTheList) {
    struct Case {
        const char* what;
        std::vector<std::string> addresses;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no interfaces", {}, "Non detectee"},
        {"loopback only", {"00:00:00:00:00:00"}, "Non detectee"},
        {"loopback, then a card", {"00:00:00:00:00:00", "3c:22:fb:12:34:56"}, "3c:22:fb:12:34:56"},
        {"empty address of a tunnel skipped", {"", "3c:22:fb:12:34:56"}, "3c:22:fb:12:34:56"},
        {"first of two cards, in the host's order",
         {"aa:bb:cc:dd:ee:01", "3c:22:fb:12:34:56"},
         "aa:bb:cc:dd:ee:01"},
        {"an address beginning 00:00 is passed over",
         {"00:00:5e:00:01:01", "3c:22:fb:12:34:56"},
         "3c:22:fb:12:34:56"},
        {"Windows form, all-zero skipped",
         {"", "00-00-00-00-00-00", "3C-22-FB-12-34-56"},
         "3C-22-FB-12-34-56"},
        {"a Windows address with one non-zero byte is kept",
         {"00-00-00-00-00-00-00-E0", ""},
         "00-00-00-00-00-00-00-E0"},
        {"all zeros of another length", {"00:00", "0", "00-00"}, "Non detectee"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_mac_address(c.addresses), c.expected) << c.what;
    }
}

#ifndef _WIN32
// Linux's /sys (Wine shows it to Windows programs too, but not as Windows' adapters).
TEST(HostLinkLayerAddresses, MatchTheKernelsInterfaceAddresses) {
    // Every interface's address in /sys appears among the enumerated link-layer addresses, in
    // the same text form (the loopback's all-zero address included).
    const fs::path interfaces = "/sys/class/net";
    std::error_code error;
    // The overload with an error code returns false for a missing path instead of throwing, so a
    // system without this folder skips the test rather than failing it.
    if (!fs::is_directory(interfaces, error)) {
        GTEST_SKIP() << "no " << interfaces;
    }
    const std::vector<std::string> addresses = support::host::link_layer_addresses();
    for (const auto& entry : fs::directory_iterator(interfaces, error)) {
        std::string address;
        // Reading with >> takes one word and leaves out the line end. If the file cannot be read
        // or is blank, the text stays empty and the interface is left out of the comparison.
        std::ifstream(entry.path() / "address") >> address;
        if (address.empty()) {
            continue;
        }
        // The check goes one way only: the enumeration may hold more addresses than the folder
        // shows, but none of those may be missing.
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), address), addresses.end())
            << entry.path().filename() << " " << address;
    }
}
#endif

#ifndef _WIN32
// On Windows, tests/platform/host_test.cpp checks the readings in the system's own forms.
TEST(HostReadingsOfThisMachine, AreConsistent) {
    const support::host::Memory memory = support::host::memory();
    EXPECT_GT(memory.total_bytes, 0u);
    EXPECT_LE(memory.available_bytes, memory.total_bytes);
    const support::host::DiskSpace disk = support::host::disk_space(fs::temp_directory_path());
    EXPECT_GT(disk.total_bytes, 0u);
    EXPECT_LE(disk.available_bytes, disk.total_bytes);
    // A folder that does not exist must raise an error, not come back as a disk of size 0.
    EXPECT_THROW(support::host::disk_space("/nonexistent/qvix/snapshot"), fs::filesystem_error);
    EXPECT_GT(support::host::logical_processors(), 0u);

    struct utsname names {};
    // Asserted because the fields of "names" mean nothing if the call failed. The expected text
    // has the form used in sample_host: system, release, then the machine type in brackets.
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(support::host::system_description(),
              std::string(names.sysname) + " " + names.release + " (" + names.machine + ")");
    char name[257] = {};
    // One byte less than the buffer is offered. The buffer starts as zeros, so the text stays
    // terminated even if a long name is cut without a final zero.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(support::host::host_name(), name);
}
#endif

// Snapshots of this machine, through the stores.
class LiveSnapshot : public ::testing::Test {
  protected:
    // The stores are reached through free functions, not through an object held by the fixture, so
    // they have to be initialised before any test loads or saves a configuration. Doing it again
    // afterwards means that the next user of the stores does not inherit this test's setup.
    void SetUp() override { initialise_state_stores(settings(), BASE_DIR()); }
    void TearDown() override { initialise_state_stores(settings(), BASE_DIR()); }
    TemporaryFolder folder_;
};

// Follows the real path from configuration to snapshot. The storage folder does not exist yet, but
// its parent does, so the snapshot creates it with owner-only access and raises no alert.
TEST_F(LiveSnapshot, OnATemporaryStorageDirectory) {
    const fs::path storage = folder_.path() / "stockage";
    Json config = load_node_config();
    // Changes the loaded copy only. The configuration is passed to the call below and is not
    // saved, so the stored one keeps its own directory.
    config["storage_directory"] = storage.string();
    const Json snapshot = get_server_snapshot(config);
    // The same 25 keys that the test of key names lists one by one.
    EXPECT_EQ(snapshot.size(), 25u);
    EXPECT_EQ(snapshot["alertes_stockage"], Json::array());
    EXPECT_EQ(snapshot["repertoire_stockage"], storage.string());
    EXPECT_TRUE(fs::is_directory(storage));
    EXPECT_TRUE(is_owner_only(storage));
    EXPECT_EQ(snapshot["hote"], support::host::host_name());
    EXPECT_EQ(snapshot["adresse_mac"], get_mac_address());
    EXPECT_GT(snapshot["total_disk_go"].get<double>(), 0.0);
    // Total and free space come from one snapshot and are rounded by the same rule, so rounding
    // cannot put the free figure above the total.
    EXPECT_LE(snapshot["free_disk_go"].get<double>(), snapshot["total_disk_go"].get<double>());
    EXPECT_GE(snapshot["cpu_threads"].get<long long>(), 1);
    EXPECT_GE(snapshot["score_sante"].get<long long>(), 0);
    // 95 is the sum of the largest parts: 35 + 15 + 20 + 15 + 10.
    EXPECT_LE(snapshot["score_sante"].get<long long>(), 95);
}

// No argument, an empty object and null all select the stored configuration. The directory saved
// here differs from the other tests' folders, so finding it in the snapshot proves where the value
// came from.
TEST_F(LiveSnapshot, EmptyConfigurationMeansTheStoredOne) {
    const fs::path stored = folder_.path() / "configure";
    save_node_config({{"storage_directory", stored.string()}});
    EXPECT_EQ(get_server_snapshot()["repertoire_stockage"], stored.string());
    EXPECT_EQ(get_server_snapshot(Json::object())["repertoire_stockage"], stored.string());
    EXPECT_EQ(get_server_snapshot(Json(nullptr))["repertoire_stockage"], stored.string());
}

// The parent "disque" is missing, a case in which _storage_root throws StorageRootUnavailable. The
// snapshot turns it into a result: the configured path is still reported, the disk figures are 0,
// and the reason appears as an alert, so the node can go on reporting its state.
TEST_F(LiveSnapshot, ARootWhoseDiskIsMissingOffersNoRoomAndSaysWhy) {
    const fs::path root = folder_.path() / "disque" / "stockage";
    Json config = load_node_config();
    config["storage_directory"] = root.string();
    const Json snapshot = get_server_snapshot(config);
    EXPECT_EQ(snapshot["repertoire_stockage"], root.string());
    EXPECT_EQ(snapshot["total_disk_go"], 0.0);
    EXPECT_EQ(snapshot["free_disk_go"], 0.0);
    EXPECT_EQ(snapshot["espace_libre_go"], 0);
    // Asserted first, because the next statement reads element 0, which must exist.
    ASSERT_EQ(snapshot["alertes_stockage"].size(), 1u);
    const std::string alert = snapshot["alertes_stockage"][0];
    // Looks for the message inside the alert instead of comparing the whole text, so further
    // wording around it does not break the test.
    EXPECT_NE(alert.find("Répertoire de stockage introuvable : " + root.string()),
              std::string::npos)
        << alert;
    // Taking a snapshot must not create the missing parent either; the folder would then look like
    // a disk that is present.
    EXPECT_FALSE(fs::exists(folder_.path() / "disque"));
}

// The counterpart of the missing disk: a plain file stands where the root should be. This is not
// turned into an alert with zero figures; the file system error reaches the caller, who has to be
// ready for it.
TEST_F(LiveSnapshot, UnusableStorageDirectoryFails) {
    std::ofstream(folder_.path() / "fichier") << "x";
    Json config = load_node_config();
    config["storage_directory"] = (folder_.path() / "fichier").string();
    EXPECT_THROW(get_server_snapshot(config), fs::filesystem_error);
}

}  // namespace
}  // namespace tunnel_client

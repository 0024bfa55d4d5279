// The owner's alerts computed from the node's state: each raised by its own cause, and gone
// again once that cause is, with what happened, since when and what to do.
#include "owner_insight/owner_alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"

namespace tunnel_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests how a node snapshot, its runtime state and a vault tally become the list of alerts shown
// to the owner. A World bundles those inputs with the clock, starting healthy; a test changes a
// few members, evaluates, and compares ids, texts and times. Most checks go through
// evaluate_owner_alerts, whose result follows from its arguments. The last test uses
// observe_owner_alerts, which also remembers when an alert was first seen, so it clears that
// memory before and after itself.
constexpr double NOW = 1800000000.0;
constexpr double GIB = 1073741824.0;

// A healthy node: 500 GiB disk with 300 free, a 100 GiB envelope, nothing wrong.
Json healthy_snapshot() {
    // These figures sit well away from the limits tried below: 300 of 500 free means 40 % used, so
    // a test has to move a value on purpose to raise a space alert.
    return Json{{"repertoire_stockage", "/srv/quarvix"},
                {"limite_stockage_go", 100},
                {"espace_libre_go", 100},
                {"version_logiciel", "1.4.0"},
                {"mise_a_jour",
                 {{"etat_auto", "idle"},
                  {"erreur_auto", ""},
                  {"version_bloquee", ""},
                  {"raison_blocage", ""},
                  {"fin_blocage", nullptr}}},
                {"total_disk_go", 500.0},
                {"free_disk_go", 300.0},
                {"alertes_stockage", Json::array()}};
}

// The default initialisers give each World its own fresh copy, so a change made for one case
// cannot reach another. The clock is a member of its own because some alerts start or end by the
// passing of time alone.
struct World {
    Json snapshot = healthy_snapshot();
    Json state = make_default_runtime_state(Settings{});
    // 10 GiB stored against the snapshot's limit of 100 is 10 %, far below the 90 % at which the
    // vault alert is expected.
    VaultTally tally{true, 120, 10ULL * 1073741824ULL, NOW};
    double now = NOW;
};

// Keeps the order of the alerts, so an ElementsAre on the result checks their ranking as well as
// their presence.
std::vector<std::string> ids_of(const std::vector<OwnerAlert>& alerts) {
    std::vector<std::string> ids;
    for (const auto& alert : alerts) {
        ids.push_back(alert.id);
    }
    return ids;
}

// Evaluates without the memory of sightings. An alert whose cause records no time therefore comes
// back with no `since`, which is what the nullopt entries of the table expect.
std::vector<OwnerAlert> alerts_in(const World& world) {
    return evaluate_owner_alerts(world.snapshot, world.state, world.tally, world.now);
}

TEST(OwnerAlerts, AHealthyNodeHasNone) {
    EXPECT_THAT(alerts_in(World{}), IsEmpty());
}

// Each case: a cause that raises exactly one alert, then the change that ends it.
struct Case {
    // Also used as the trace label. Two entries share "espace_libre", so a failure there is told
    // apart by its expected text.
    const char* id;
    std::function<void(World&)> cause;
    std::function<void(World&)> cure;
    const char* expected_text;  // found in the title or the detail
    // The cause's own time when the state holds one, otherwise nullopt; both are compared exactly.
    std::optional<double> since;
};

TEST(OwnerAlerts, EachIsRaisedByItsCauseAndClearedWithIt) {
    const std::vector<Case> cases = {
        {"stockage_refuse",
         [](World& w) {
             // A refusal appears both in the state and in the snapshot's storage alerts. It must
             // still give one alert, not "stockage_indisponible" as well.
             w.state["storage_directory_refusal"] = "Répertoire de stockage refusé : /etc.";
             w.snapshot["alertes_stockage"] =
                 Json::array({"Répertoire de stockage refusé : /etc."});
         },
         [](World& w) {
             w.state["storage_directory_refusal"] = "";
             w.snapshot["alertes_stockage"] = Json::array();
         },
         "Répertoire de stockage refusé : /etc.", std::nullopt},
        {"stockage_indisponible",
         [](World& w) {
             // The same snapshot list without a refusal in the state gives the other storage
             // alert.
             w.snapshot["alertes_stockage"] =
                 Json::array({"Répertoire de stockage introuvable : /mnt/d/stockage."});
         },
         [](World& w) { w.snapshot["alertes_stockage"] = Json::array(); },
         "introuvable : /mnt/d/stockage", std::nullopt},
        {"index_coffre", [](World& w) { w.state["vault_index_fallback_at"] = NOW - 60; },
         [](World& w) { w.state["vault_index_fallback_at"] = nullptr; },
         "Index du coffre endommagé.", NOW - 60},
        {"cle_coffre", [](World& w) { w.state["vault_key_refused_at"] = NOW - 30; },
         [](World& w) { w.state["vault_key_refused_at"] = nullptr; }, "/srv/quarvix", NOW - 30},
        {"incidents_integrite",
         [](World& w) {
             // Both incidents are less than 24 hours old, so the text counts 2 and `since` is the
             // older one. The cure moves only the clock: the later incident is then exactly 86400
             // seconds old and no longer counts, although both stay in the state.
             w.state["integrity_incidents"] = Json::array({NOW - 7200, NOW - 60});
             w.state["last_integrity_incident"] = "Checksum du blob invalide.";
         },
         [](World& w) { w.now = NOW - 60 + 24 * 3600; },  // a day after the last one
         "2 incidents d'intégrité ces dernières 24 heures.", NOW - 7200},
        {"heartbeat_en_echec",
         [](World& w) {
             w.state["heartbeat_failing_since"] = NOW - 601;
             w.state["consecutive_heartbeat_failures"] = 21;
             w.state["last_heartbeat_error"] = "Erreur HTTP 503";
         },
         [](World& w) {
             w.state["heartbeat_failing_since"] = nullptr;
             w.state["consecutive_heartbeat_failures"] = 0;
         },
         "21 échecs consécutifs. Dernière erreur : Erreur HTTP 503", NOW - 601},
        {"jeton_refuse", [](World& w) { w.state["platform_token_refused_at"] = NOW - 5; },
         [](World& w) { w.state["platform_token_refused_at"] = nullptr; }, "HTTP 401", NOW - 5},
        {"espace_libre", [](World& w) { w.snapshot["free_disk_go"] = 49.5; },
         [](World& w) { w.snapshot["free_disk_go"] = 51.0; },
         "Il reste 49,5 Go libres sur le disque de stockage de 500,0 Go (90 % utilisés)",
         std::nullopt},
        // A small disk: its free space no longer covers a tenth of the declared limit.
        {"espace_libre",
         [](World& w) {
             // 9 free of 60 is 15 %, more than a tenth of the disk, but below 10, the tenth of the
             // declared 100; 11 is enough to clear it. The case before this one is the reverse:
             // 49.5 covers the declared limit's tenth but is only 9.9 % of a 500 disk.
             w.snapshot["total_disk_go"] = 60.0;
             w.snapshot["free_disk_go"] = 9.0;
         },
         [](World& w) { w.snapshot["free_disk_go"] = 11.0; },
         "Il reste 9,0 Go libres sur le disque de stockage de 60,0 Go (85 % utilisés), pour une "
         "limite déclarée de 100,0 Go.",
         std::nullopt},
        {"limite_stockage",
         [](World& w) { w.tally.bytes = static_cast<std::uint64_t>(90.0 * GIB); },
         [](World& w) { w.tally.bytes = static_cast<std::uint64_t>(89.9 * GIB); },
         "Le coffre occupe 90,0 Go sur les 100,0 Go déclarés (90 %).", std::nullopt},
        {"mise_a_jour_bloquee",
         [](World& w) {
             // A blocked version comes with the "error" state, yet only the blocking may be
             // reported, not a failed update beside it. The cure leaves the reason in place, so
             // the alert must depend on the version and not on that text.
             w.snapshot["mise_a_jour"]["version_bloquee"] = "2.0.0";
             w.snapshot["mise_a_jour"]["raison_blocage"] = "dépendance manquante";
             w.snapshot["mise_a_jour"]["etat_auto"] = "error";
         },
         [](World& w) {
             w.snapshot["mise_a_jour"]["version_bloquee"] = "";
             w.snapshot["mise_a_jour"]["etat_auto"] = "idle";
         },
         "continue avec la version 1.4.0. Raison : dépendance manquante", std::nullopt},
        {"mise_a_jour_echec",
         [](World& w) {
             // Here no version is blocked, so the same "error" state is a plain failure. The cure
             // changes the state alone: an old error message left behind must not keep the alert
             // up.
             w.snapshot["mise_a_jour"]["etat_auto"] = "error";
             w.snapshot["mise_a_jour"]["erreur_auto"] = "Empreinte du paquet invalide.";
         },
         [](World& w) { w.snapshot["mise_a_jour"]["etat_auto"] = "downloading"; },
         "Empreinte du paquet invalide.", std::nullopt},
        {"horloge_decalee", [](World& w) { w.state["platform_clock_skew_seconds"] = -121; },
         [](World& w) { w.state["platform_clock_skew_seconds"] = 119; },
         "Elle retarde de 2 min 01 s sur l'heure de la plateforme.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A new World for each case, then the cure on that same World, so that only the cure can
        // explain the alert's end.
        World world;
        c.cause(world);
        const auto raised = alerts_in(world);
        // Stops the test on a mismatch, because front() below needs a non-empty list.
        ASSERT_THAT(ids_of(raised), ElementsAre(c.id));
        const OwnerAlert& alert = raised.front();
        EXPECT_THAT(alert.title + " " + alert.detail, HasSubstr(c.expected_text));
        EXPECT_FALSE(alert.action.empty());
        EXPECT_TRUE(alert.level == "danger" || alert.level == "warning");
        EXPECT_EQ(alert.since, c.since);

        c.cure(world);
        EXPECT_THAT(alerts_in(world), IsEmpty());
    }
}

TEST(OwnerAlerts, ThresholdsSitExactlyWhereTheyAreAnnounced) {
    World world;
    // Heartbeats failing for 9 minutes 59 seconds: not yet.
    world.state["heartbeat_failing_since"] = NOW - 599;
    world.state["consecutive_heartbeat_failures"] = 20;
    EXPECT_THAT(alerts_in(world), IsEmpty());
    // One more second makes 600 since the first failure, with the failure count unchanged: the ten
    // minute limit itself already raises the alert.
    world.now = NOW + 1;
    EXPECT_THAT(ids_of(alerts_in(world)), ElementsAre("heartbeat_en_echec"));

    // A clock 2 minutes ahead is tolerated, one second more is not.
    World clock;
    // A separate World, since the heartbeat alert raised above would otherwise be in the list too.
    clock.state["platform_clock_skew_seconds"] = 120;
    EXPECT_THAT(alerts_in(clock), IsEmpty());
    // 3725 seconds is 1 h 02 min 05 s. From an hour up the seconds are dropped, while the table's
    // -121 keeps them as 2 min 01 s. A positive skew reads as ahead, a negative one as behind.
    clock.state["platform_clock_skew_seconds"] = 3725;
    const auto ahead = alerts_in(clock);
    ASSERT_THAT(ids_of(ahead), ElementsAre("horloge_decalee"));
    EXPECT_EQ(ahead.front().detail, "Elle avance de 1 h 02 min sur l'heure de la plateforme.");

    // An unknown vault tally or a storage disk that cannot be measured raises no space alert.
    World unknown;
    unknown.tally = VaultTally{};
    // Zero out of zero must be read as not measured. Taken as a real figure, no free space would
    // fall short of a tenth of the declared limit and raise an alert.
    unknown.snapshot["total_disk_go"] = 0.0;
    unknown.snapshot["free_disk_go"] = 0.0;
    EXPECT_THAT(alerts_in(unknown), IsEmpty());
}

TEST(OwnerAlerts, SeveralAtOnceComeDangersFirstAndKeepTheirFirstSighting) {
    // Sightings outlive a call, so one left by an earlier observation would give these alerts an
    // older time.
    forget_owner_alert_sightings();
    World world;
    // The causes are set in another order than the one expected below, so the ranking has to come
    // from the function.
    world.state["platform_clock_skew_seconds"] = 600;
    world.state["platform_token_refused_at"] = NOW - 100;
    world.snapshot["free_disk_go"] = 1.0;
    const auto first = observe_owner_alerts(world.snapshot, world.state, world.tally, NOW);
    EXPECT_THAT(ids_of(first), ElementsAre("jeton_refuse", "espace_libre", "horloge_decalee"));
    EXPECT_EQ(first[0].since, NOW - 100) << "the cause's own time";
    EXPECT_EQ(first[1].since, NOW) << "first sighting";

    // Seen again later: the first sighting stays.
    const auto later = observe_owner_alerts(world.snapshot, world.state, world.tally, NOW + 300);
    EXPECT_EQ(later[1].since, NOW);
    EXPECT_EQ(later[2].since, NOW);

    // The disk freed: its sighting is forgotten, so a new shortage starts a new one.
    world.snapshot["free_disk_go"] = 300.0;
    // The result is not needed, but the call is: observing the healthy disk is what drops the old
    // sighting. Without it the next shortage would still carry NOW instead of NOW + 900.
    observe_owner_alerts(world.snapshot, world.state, world.tally, NOW + 600);
    world.snapshot["free_disk_go"] = 1.0;
    const auto again = observe_owner_alerts(world.snapshot, world.state, world.tally, NOW + 900);
    EXPECT_EQ(again[1].since, NOW + 900);
    forget_owner_alert_sightings();
}

}  // namespace
}  // namespace tunnel_client
